#pragma once

#include <string>

#include "base/unique_fd.h"

namespace smd::base {

// An eventfd that a thread polls for "something was posted": raised once
// until cleared, so posting many times between two takes writes once and
// the counter cannot overflow. Not locked itself: its owner raises and
// clears it under the lock that guards what was posted.
class WakeEvent {
 public:
  // `owner` names it in the error when the eventfd cannot be made.
  explicit WakeEvent(const std::string& owner);

  // Readable while raised.
  int fd() const { return fd_.get(); }
  void raise();
  void clear();

 private:
  UniqueFd fd_;
  bool raised_ = false;
};

}  // namespace smd::base
