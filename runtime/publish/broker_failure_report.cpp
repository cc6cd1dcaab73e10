/*
 * Logs a broker's connection failures at a limited rate, and the return of the connection.
 * failed() lets a RateLimitedReport decide whether a cause is printed, and notes when it was, so
 * that connected() can answer a printed failure with one line.
 */
#include "publish/broker_failure_report.h"

#include <utility>

#include "base/log.h"

namespace smd_runtime {

BrokerFailureReport::BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                                         std::chrono::milliseconds longest_retry)
    : where_(std::move(where)), longest_retry_(longest_retry), report_(repeat) {}

void BrokerFailureReport::failed(const std::string& cause) {
  const RateLimitedReport::Verdict verdict = report_.occurred(cause);
  if (!verdict.report) return;
  std::string line = where_ + ": " + cause;
  if (verdict.again && verdict.kept_back > 0) {
    // The attempt being reported counts too: 4 kept back print as 5 attempts.
    line += " (" + std::to_string(verdict.kept_back + 1) + " attempts since the last message)";
  }
  // Whole seconds, cut off: 1500 ms prints as 1 s.
  const auto longest_s = std::chrono::duration_cast<std::chrono::seconds>(longest_retry_).count();
  log(LogLevel::warn, line + "; retrying with back-off up to " + std::to_string(longest_s) +
                          " s, records wait in the history database");
  failure_printed_ = true;
}

void BrokerFailureReport::connected() {
  // After the first connection, a reconnect is silent if no failure was printed since the last
  // "connected" line.
  if (ever_connected_ && !failure_printed_) return;
  log(LogLevel::info, where_ + ": connected");
  ever_connected_ = true;
  failure_printed_ = false;
}

}  // namespace smd_runtime
