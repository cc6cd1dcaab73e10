#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "output/line_writer.h"
#include "output/output_namespace.h"

// The devices' console text in a file of its own (--device-log), each line
// with the time it was written and the device whose operation wrote it:
//
//   2026-12-18T16:00:58.123+01:00 device 7: rvSize is 0
//
// A device that writes the same line again and again (every round) gets it
// written when it starts; the repeats are counted and the line is written
// again with the count once per `repeat_interval` while it goes on, and
// once more at the end for what was counted since:
//
//   2026-12-18T16:01:58.140+01:00 device 7: rvSize is 0 (59 more times)
//
// On standard error (no --device-log) the same lines, counted the same way,
// start as the other diagnostic lines do, so the journal gets a device's
// repeated text once a minute rather than once a round.
//
// The times, the prefixes and the counting are done on the writer thread.
namespace smd::output {

struct DeviceLogOptions {
  LineWriterOptions writer;
  std::chrono::milliseconds repeat_interval{std::chrono::minutes(1)};
  // Lines on standard error instead of a file of their own: each starts as
  // the other diagnostics do (the journal's priority, or the time and the
  // level's word), at info level.
  bool as_diagnostics = false;
};

class DeviceLog : public LineWriter {
 public:
  // Appends to `path`, created if missing; ConfigError naming it otherwise.
  static std::shared_ptr<DeviceLog> open(const std::string& path,
                                         DeviceLogOptions options = DeviceLogOptions());

  DeviceLog(std::string name, UniqueFd fd, DeviceLogOptions options = DeviceLogOptions());

  // Whole lines (each ending in '\n') written by the device `origin` (none:
  // outside any device's operation) at `time_ms` (the system clock,
  // milliseconds since 1970 UTC).
  void write_console(std::optional<std::uint32_t> origin, std::int64_t time_ms,
                     std::string_view lines);
};

}  // namespace smd::output
