#pragma once

#include <chrono>
#include <string>

#include "base/rate_limited_report.h"
#include "publish/mqtt_failure_text.h"
#include "publish/publish_namespace.h"

// Failure messages of one broker connection: each new cause at once, a
// lasting one again after `repeat` with the number of attempts in between,
// and "connected" after a reported failure.
// Over TLS, attempts that fail without a reason next to a refusal are that
// refusal seen less clearly, not new failures (see failed()).
namespace smd::publish {

class BrokerFailureReport {
 public:
  using Clock = std::chrono::steady_clock;

  // `tls`: the connection is a TLS session.
  BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                      std::chrono::milliseconds longest_retry, bool tls);

  void failed(const std::string& cause, FailureKind kind = FailureKind::named,
              Clock::time_point now = Clock::now());
  void connected();

 private:
  std::string where_;
  std::chrono::milliseconds longest_retry_;
  RateLimitedReport report_;
  bool ever_connected_ = false;
  bool failure_printed_ = false;
  const bool tls_;
  // The last attempt that failed with a reason failed in TLS, and its
  // cause is report_'s.
  bool after_tls_ = false;
  // Attempts in a row that failed without a reason, since the last
  // failure with one or the last connection.
  int unexplained_run_ = 0;
  Clock::time_point unexplained_since_{};  // the first attempt of that run
  // No attempt failed since the last connection.
  bool since_connected_ = false;
};

}  // namespace smd::publish
