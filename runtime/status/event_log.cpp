/*
 * Holds the latest diagnostic events in a bounded queue under a mutex and hands out copies.
 */
#include "status/event_log.h"

#include <algorithm>

namespace smd::status {

// At least 1: with 0, the first add() would pop from an empty deque, which is undefined.
EventLog::EventLog(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void EventLog::add(const DiagnosticEvent& event) {
  const MutexLock lock(mutex_);
  if (events_.size() == capacity_) events_.pop_front();
  events_.push_back(event);
}

std::vector<DiagnosticEvent> EventLog::newest(std::size_t count) const {
  const MutexLock lock(mutex_);
  std::vector<DiagnosticEvent> out;
  out.reserve(std::min(count, events_.size()));
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < count; ++it) {
    out.push_back(*it);
  }
  return out;
}

}  // namespace smd::status
