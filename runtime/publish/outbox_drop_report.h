#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/rate_limited_report.h"
#include "publish/publish_namespace.h"

// Records skipped unsent, per device and cause: the first drop at once, then
// the count gathered over `repeat`, and what is left at the end. Lines are
// gathered and taken by the caller, which writes them.
namespace smd::publish {

class OutboxDropReport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutboxDropReport(std::chrono::milliseconds repeat) : repeat_(repeat) {}

  void dropped(std::uint32_t data_id, const std::string& cause, std::int64_t first,
               std::int64_t last);
  void note(std::string line) { lines_.push_back(std::move(line)); }
  // The counts not reported yet.
  void flush();
  std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }

 private:
  struct Entry {
    explicit Entry(std::chrono::milliseconds repeat) : report(repeat) {}
    std::int64_t count = 0, first = 0, last = 0;
    RateLimitedReport report;
  };
  void add_line(std::uint32_t data_id, const std::string& cause, Entry& e);

  std::chrono::milliseconds repeat_;
  std::map<std::pair<std::uint32_t, std::string>, Entry> entries_;
  std::vector<std::string> lines_;
};

}  // namespace smd::publish
