#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/diagnostics.h"
#include "status/status_namespace.h"

// The latest events an operator should see (state changes, fault
// summaries, broker and history trouble), in memory and bounded: the
// oldest go once it is full. Filled by a diagnostics sink on whatever
// thread reports, read by the status page's listener.
namespace smd::status {

class EventLog {
 public:
  static constexpr std::size_t kDefaultCapacity = 200;
  explicit EventLog(std::size_t capacity = kDefaultCapacity);

  void add(const DiagnosticEvent& event);
  // At most `count` of them, newest first.
  std::vector<DiagnosticEvent> newest(std::size_t count) const;

 private:
  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::deque<DiagnosticEvent> events_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace smd::status
