#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// "Reported when it starts, not every time", for one thing that can go wrong
// (or be said) over and over: a failure every round, a line a device prints
// every round. The first occurrence of a cause is reported at once; while
// the same cause goes on it is reported again at most once per interval,
// with the number of occurrences kept back in between; a new cause is
// reported at once. The owner writes the messages; this only decides.
namespace smd::base {

class RateLimitedReport {
 public:
  using Clock = std::chrono::steady_clock;

  // Never again while the cause lasts.
  static constexpr Clock::duration kOnlyWhenItStarts = Clock::duration::max();

  explicit RateLimitedReport(Clock::duration again_after = kOnlyWhenItStarts)
      : again_after_(again_after) {}

  struct Verdict {
    bool report = false;          // write a message now
    bool again = false;           // the cause is the one reported last
    std::uint64_t kept_back = 0;  // occurrences since that message, not reported
  };

  // One occurrence of `cause`.
  Verdict occurred(const std::string& cause, Clock::time_point now = Clock::now());

  // The cause has cleared: the occurrences kept back since its last message
  // (for a closing note); the next occurrence of any cause is reported.
  std::uint64_t cleared();

  // Whether a cause is going on (reported, not cleared since).
  bool active() const { return active_; }
  const std::string& cause() const { return cause_; }
  std::uint64_t kept_back() const { return kept_back_; }

 private:
  Clock::duration again_after_;
  std::string cause_;
  Clock::time_point last_report_{};
  std::uint64_t kept_back_ = 0;
  bool active_ = false;
};

}  // namespace smd::base
