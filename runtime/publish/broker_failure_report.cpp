#include "publish/broker_failure_report.h"

#include <utility>

#include "base/log.h"

namespace smd::publish {

BrokerFailureReport::BrokerFailureReport(std::string where, std::chrono::milliseconds repeat,
                                         std::chrono::milliseconds longest_retry, bool tls)
    : where_(std::move(where)), longest_retry_(longest_retry), report_(repeat), tls_(tls) {}

namespace {

// Attempts in a row without a reason still taken as the refusal named before
// them: eight in a row is no longer that refusal (at the real back-off, after
// minutes).
constexpr int kUnexplainedTakenAsTheRefusal = 7;
// Attempts without a reason held back when no refusal was named before them.
constexpr int kUnexplainedHeldBack = 2;
// However many attempts fail without a reason, a run of them shorter than
// this is still taken as a refusal on its way: on a loaded machine, or with
// retries quicker than the real back-off's, a handful can come in a row
// before one reads the refusal in words. At the real back-off the counts
// above are reached long after this.
constexpr auto kUnexplainedRunAtLeast = std::chrono::seconds(1);

}  // namespace

void BrokerFailureReport::failed(const std::string& cause, FailureKind kind,
                                 Clock::time_point now) {
  // A broker that refuses our TLS session resets the connection, and
  // whether an attempt then reads the refusal in words or only a failed
  // system call (libmosquitto says "Protocol error") or a lost connection
  // is a race. Attempts that fail without a reason right after the refusal
  // are counted with it; with no refusal named before, they are held back
  // for a couple of attempts, one of which names the refusal or shows that
  // the failure goes on. A longer run of them is a failure of its own, and
  // so is any failure with a reason, or a connection lost once it was up.
  const bool first_since_connected = std::exchange(since_connected_, false);
  bool same_refusal = false;
  if (kind == FailureKind::unexplained && !first_since_connected && tls_) {
    if (unexplained_run_++ == 0) unexplained_since_ = now;
    const bool young = now - unexplained_since_ < kUnexplainedRunAtLeast;
    if (after_tls_ && (young || unexplained_run_ <= kUnexplainedTakenAsTheRefusal)) {
      same_refusal = true;
    } else if (!after_tls_ && (young || unexplained_run_ <= kUnexplainedHeldBack)) {
      return;
    }
  } else {
    unexplained_run_ = 0;
    after_tls_ = kind == FailureKind::tls;
  }
  const std::string counted_as = same_refusal ? report_.cause() : cause;
  const RateLimitedReport::Verdict verdict = report_.occurred(counted_as, now);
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

}  // namespace smd::publish
