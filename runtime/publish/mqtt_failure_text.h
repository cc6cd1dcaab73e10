#pragma once

#include <string>

#include "config/config.h"
#include "publish/publish_namespace.h"

// What a failed broker connection means for the config, in words: pure
// functions of what libmosquitto reported, so each case can be checked
// without a broker.
namespace smd::publish {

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

// What a failure tells of its cause, which decides whether it is reported
// as a failure of its own (see BrokerFailureReport).
enum class FailureKind {
  named,        // a cause of its own: nothing listens, a CONNACK refusal, a name ...
  tls,          // TLS failed, with OpenSSL's reason when libmosquitto gave one
  unexplained,  // the connection ended, or a system call failed, with no reason given
};
FailureKind connection_failure_kind(const ConnectionFailure& failure, const MqttConfig& config);

// Whether the words name a cause, or only say the connection was lost:
// the publisher says "connection lost: CAUSE" for a connection that was up,
// and the bare words once.
enum class ConnectionEnd {
  with_cause,
  lost_without_cause,  // the words are "connection lost" and no more
};
ConnectionEnd connection_failure_end(const ConnectionFailure& failure, const MqttConfig& config);

// A failure as it is reported: in words, and what they tell.
struct BrokerFailure {
  std::string text;
  FailureKind kind = FailureKind::named;
  ConnectionEnd end = ConnectionEnd::with_cause;
};

}  // namespace smd::publish
