#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "config/config.h"

// One connection attempt to the broker of publish.mqtt, step by step, for
// `check`: does the name resolve, does a TCP connection open, does the
// broker accept the login, does its certificate verify. It connects under a
// client id of its own, so a running host's session is left alone, sends no
// will and publishes nothing.
namespace smd_runtime {

struct BrokerProbe {
  enum class Step { resolve, connect, tls, login, done };
  Step reached = Step::resolve;  // the step that failed, or done
  std::string detail;            // what went wrong, or what was proven

  bool ok() const { return reached == Step::done; }
};

// `password` may be empty. Bounded by `bound` after the name lookup, and
// given up as soon as `stop_asked` says so.
BrokerProbe probe_broker(const MqttConfig& config, const std::string& password,
                         std::chrono::milliseconds bound, const std::function<bool()>& stop_asked);

}  // namespace smd_runtime
