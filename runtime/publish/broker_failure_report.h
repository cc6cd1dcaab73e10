#pragma once

#include <chrono>
#include <string>

#include "base/rate_limited_report.h"
#include "publish/mqtt_failure_text.h"

// Failure messages of one broker connection: each new cause at once, a
// lasting one again after `repeat` with the number of attempts in between,
// and "connected" after a reported failure.
//
// One attempt that fails without a reason (FailureKind::unexplained) right
// after a TLS failure is taken as another attempt of that TLS failure: the
// broker's refusal seen less clearly, not a new failure (see failed()).
namespace smd_runtime {

class BrokerFailureReport {
 public:
  using Clock = std::chrono::steady_clock;

  BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                      std::chrono::milliseconds longest_retry);

  void failed(const std::string& cause, FailureKind kind = FailureKind::named);
  void connected();

 private:
  std::string where_;
  std::chrono::milliseconds longest_retry_;
  RateLimitedReport report_;
  bool ever_connected_ = false;
  bool failure_printed_ = false;
  // The previous attempt failed in TLS, and its cause is report_'s.
  bool after_tls_ = false;
};

}  // namespace smd_runtime
