#include "publish/broker_failure_report.h"

#include <utility>

#include "base/log.h"

namespace smd_runtime {

BrokerFailureReport::BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                                         std::chrono::milliseconds longest_retry)
    : where_(std::move(where)), repeat_(repeat), longest_retry_(longest_retry) {}

void BrokerFailureReport::failed(const std::string& cause) {
  const auto now = Clock::now();
  if (cause == last_cause_ && now - last_print_ < repeat_) {
    ++suppressed_;
    return;
  }
  std::string line = where_ + ": " + cause;
  if (cause == last_cause_ && suppressed_ > 0) {
    line += " (" + std::to_string(suppressed_ + 1) + " attempts since the last message)";
  }
  const auto longest_s = std::chrono::duration_cast<std::chrono::seconds>(longest_retry_).count();
  log(LogLevel::warn, line + "; retrying with back-off up to " + std::to_string(longest_s) +
                          " s, records wait in the history database");
  last_cause_ = cause;
  last_print_ = now;
  suppressed_ = 0;
  failure_printed_ = true;
}

void BrokerFailureReport::connected() {
  if (ever_connected_ && !failure_printed_) return;
  log(LogLevel::info, where_ + ": connected");
  ever_connected_ = true;
  failure_printed_ = false;
}

}  // namespace smd_runtime
