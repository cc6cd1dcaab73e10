#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "metrics/metrics_namespace.h"

// A device's saved history for the status page's chart and its download,
// read when asked for, on a worker thread of the listener. The listener
// knows the routes; the host knows the history file and the devices.
namespace smd::metrics {

class HistorySource {
 public:
  virtual ~HistorySource() = default;

  // `starting`: the run has not set its devices and outputs up yet.
  enum class Found { yes, starting, no_history, no_device };

  // The device's rows of the `span` before now, thinned (see ChartBuckets),
  // as one JSON object in `json`. Reads throw StoreError. `wanted` is
  // asked now and then during the read: once false (the client went, the
  // listener stops), the read ends early and `json` is left incomplete.
  virtual Found chart_json(std::uint32_t data_id, std::chrono::milliseconds span,
                           const std::function<bool()>& wanted, std::string& json) const = 0;
  // The same rows, every one, as CSV lines (with their line breaks), the
  // header first: `line` is called only once the device and the history
  // are found, and the reading stops when it returns false.
  virtual Found csv_lines(std::uint32_t data_id, std::chrono::milliseconds span,
                          const std::function<bool(const std::string&)>& line) const = 0;
};

}  // namespace smd::metrics
