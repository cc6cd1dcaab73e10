#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metrics_namespace.h"

// What the status page shows, as JSON texts built when asked for: the
// listener knows the page, not the host's parts.
namespace smd::metrics {

class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // GET /api/v1/status.
  virtual std::string status_json() const = 0;
  // GET /api/v1/samples: each listed device's samples newer than `since_ms`
  // (milliseconds since 1970 UTC).
  virtual std::string samples_json(const std::vector<std::uint32_t>& data_ids,
                                   std::int64_t since_ms) const = 0;
};

}  // namespace smd::metrics
