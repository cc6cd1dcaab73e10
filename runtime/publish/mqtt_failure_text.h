#pragma once

#include <string>

#include "config/config.h"

// What a failed broker connection means for the config, in words: pure
// functions of what libmosquitto reported, so each case can be checked
// without a broker.
namespace smd_runtime {

// A CONNACK refusal code (1..5 in MQTT 3.1.1), naming the setting to check.
std::string connack_refusal_text(int code, const MqttConfig& config);

// libmosquitto's words for a TLS failure ("OpenSSL Error[0]: error:0A000086:SSL
// routines::certificate verify failed", "Error: host name verification
// failed.") as OpenSSL's reason and what it means for this config.
std::string tls_failure_text(std::string words, const MqttConfig& config);

// What ended a connection attempt or a connection, as libmosquitto reported it.
struct ConnectionFailure {
  int rc = 0;             // libmosquitto's result
  int system_error = 0;   // errno right after the call
  std::string log_error;  // libmosquitto's first error log line of the attempt
  int refused_code = 0;   // the CONNACK refusal, if one came
};
std::string connection_failure_text(const ConnectionFailure& failure, const MqttConfig& config);

}  // namespace smd_runtime
