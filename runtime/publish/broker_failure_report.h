#pragma once

#include <chrono>
#include <string>

#include "base/rate_limited_report.h"

// Failure messages of one broker connection: each new cause at once, a
// lasting one again after `repeat` with the number of attempts in between,
// and "connected" after a reported failure.
namespace smd_runtime {

class BrokerFailureReport {
 public:
  using Clock = std::chrono::steady_clock;

  BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                      std::chrono::milliseconds longest_retry);

  void failed(const std::string& cause);
  void connected();

 private:
  std::string where_;
  std::chrono::milliseconds longest_retry_;
  RateLimitedReport report_;
  bool ever_connected_ = false;
  bool failure_printed_ = false;
};

}  // namespace smd_runtime
