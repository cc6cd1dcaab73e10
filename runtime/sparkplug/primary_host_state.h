#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sparkplug/sparkplug_namespace.h"

namespace smd::sparkplug {

// A primary host application's STATE message: {"online": bool,
// "timestamp": ms since 1970}.
struct PrimaryHostState {
  bool online = false;
  std::uint64_t timestamp_ms = 0;
};

// Throws SparkplugError saying what is wrong with the message (not JSON, a
// member missing or of the wrong type, a negative or fractional timestamp).
PrimaryHostState parse_primary_host_state(std::string_view json);

// The latest STATE seen. A message older than it is ignored: a retained
// message of an earlier session can arrive after a newer one.
class PrimaryHostWatch {
 public:
  // True when `state` is now the latest (it is not older than the last one).
  bool accept(const PrimaryHostState& state);
  bool online() const { return latest_ && latest_->online; }

 private:
  std::optional<PrimaryHostState> latest_;
};

}  // namespace smd::sparkplug
