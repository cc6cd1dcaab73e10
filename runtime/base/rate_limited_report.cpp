/*
 * Decides from one remembered cause and the time of its last message; another cause takes its
 * place, so two causes that alternate are reported each time.
 */
#include "base/rate_limited_report.h"

namespace smd::base {

RateLimitedReport::Verdict RateLimitedReport::occurred(const std::string& cause,
                                                       Clock::time_point now) {
  Verdict verdict;
  if (active_ && cause == cause_) {
    const bool due = again_after_ != kOnlyWhenItStarts && now - last_report_ >= again_after_;
    if (!due) {
      // last_report_ stays as it is, so the interval runs from the last message, not the last
      // occurrence.
      ++kept_back_;
      return verdict;
    }
    verdict.again = true;
    verdict.kept_back = kept_back_;
  } else {
    cause_ = cause;
  }
  verdict.report = true;
  active_ = true;
  last_report_ = now;
  kept_back_ = 0;
  return verdict;
}

std::uint64_t RateLimitedReport::cleared() {
  const std::uint64_t kept = kept_back_;
  active_ = false;
  kept_back_ = 0;
  cause_.clear();
  return kept;
}

}  // namespace smd::base
