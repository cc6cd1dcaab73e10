#include "publish/broker_failure_report.h"

#include <utility>

#include "base/log.h"

namespace smd_runtime {

BrokerFailureReport::BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                                         std::chrono::milliseconds longest_retry)
    : where_(std::move(where)), longest_retry_(longest_retry), report_(repeat) {}

void BrokerFailureReport::failed(const std::string& cause, FailureKind kind) {
  // A broker that refuses our TLS session resets the connection; the next
  // attempt's handshake then sometimes fails on a system call with no reason
  // from OpenSSL (libmosquitto says "Protocol error"), or the connection is
  // just lost, before the broker refuses again in words. That attempt is
  // the same ongoing refusal: it is counted with it, not reported as a new
  // failure between two reports of the refusal. A second such attempt in a
  // row is a failure of its own, and so is any failure with a reason.
  const bool same_refusal = kind == FailureKind::unexplained && after_tls_;
  after_tls_ = kind == FailureKind::tls;
  const std::string counted_as = same_refusal ? report_.cause() : cause;
  const RateLimitedReport::Verdict verdict = report_.occurred(counted_as);
  if (!verdict.report) return;
  std::string line = where_ + ": " + counted_as;
  if (verdict.again && verdict.kept_back > 0) {
    line += " (" + std::to_string(verdict.kept_back + 1) + " attempts since the last message)";
  }
  const auto longest_s = std::chrono::duration_cast<std::chrono::seconds>(longest_retry_).count();
  log(LogLevel::warn, line + "; retrying with back-off up to " + std::to_string(longest_s) +
                          " s, records wait in the history database");
  failure_printed_ = true;
}

void BrokerFailureReport::connected() {
  after_tls_ = false;
  if (ever_connected_ && !failure_printed_) return;
  log(LogLevel::info, where_ + ": connected");
  ever_connected_ = true;
  failure_printed_ = false;
}

}  // namespace smd_runtime
