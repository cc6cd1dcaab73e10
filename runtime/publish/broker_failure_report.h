#pragma once

#include <chrono>
#include <string>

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
  std::chrono::milliseconds repeat_;
  std::chrono::milliseconds longest_retry_;
  std::string last_cause_;
  Clock::time_point last_print_{};
  unsigned long suppressed_ = 0;
  bool ever_connected_ = false;
  bool failure_printed_ = false;
};

}  // namespace smd_runtime
