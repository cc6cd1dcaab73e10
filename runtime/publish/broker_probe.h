#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "publish/publish_namespace.h"

// One connection attempt to the broker of publish.mqtt, step by step, for
// `check`: does the name resolve, does a TCP connection open, does the
// broker accept the login, does its certificate verify. It connects under a
// client id of its own, so a running host's session is left alone, sends no
// will and publishes nothing. Once in, it reads the retained host statuses
// under the topic prefix, to tell whether another host publishes there.
namespace smd::publish {

struct BrokerProbe {
  enum class Step { resolve, connect, tls, login, done };
  Step reached = Step::resolve;  // the step that failed, or done
  std::string detail;            // what went wrong, or what was proven
  // Client ids other than publish.mqtt.clientId whose retained host status
  // under publish.mqtt.topicPrefix says "online": another host publishing
  // under the same prefix, whose device statuses and this one's overwrite
  // each other.
  std::vector<std::string> other_hosts_online;
  // The retained message on the topic the caller asked for, if one came.
  std::optional<std::string> retained;

  bool ok() const { return reached == Step::done; }
};

// `password` may be empty. Bounded by `bound` after the name lookup, and
// given up as soon as `stop_asked` says so.
BrokerProbe probe_broker(const MqttConfig& config, const std::string& password,
                         std::chrono::milliseconds bound, const std::function<bool()>& stop_asked,
                         const std::string& retained_topic = "");

}  // namespace smd::publish
