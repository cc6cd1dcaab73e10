#include "publish/broker_failure_report.h"

#include <utility>

#include "base/log.h"

namespace smd_runtime {

BrokerFailureReport::BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                                         std::chrono::milliseconds longest_retry, bool tls)
    : where_(std::move(where)), longest_retry_(longest_retry), report_(repeat), tls_(tls) {}

void BrokerFailureReport::failed(const std::string& cause, FailureKind kind) {
  // A broker that refuses our TLS session resets the connection: an attempt
  // then sometimes fails on a system call with no reason from OpenSSL
  // (libmosquitto says "Protocol error"), or the connection is just lost,
  // before or after one where the broker's refusal is read in words. Right
  // after the refusal such an attempt is counted with it; with nothing
  // before it, it is held back for one attempt, which names the refusal or
  // shows that the failure goes on. A second one in a row is a failure of
  // its own, and so is any failure with a reason, or a connection lost once
  // it was up.
  const bool first_since_connected = std::exchange(since_connected_, false);
  bool same_refusal = false;
  if (kind == FailureKind::unexplained && !first_since_connected) {
    ++unexplained_run_;
    if (unexplained_run_ == 1 && after_tls_) {
      same_refusal = true;
    } else if (unexplained_run_ == 1 && tls_) {
      after_tls_ = false;
      return;
    }
  } else {
    unexplained_run_ = 0;
  }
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
  unexplained_run_ = 0;
  since_connected_ = true;
  if (ever_connected_ && !failure_printed_) return;
  log(LogLevel::info, where_ + ": connected");
  ever_connected_ = true;
  failure_printed_ = false;
}

}  // namespace smd_runtime
