/*
 * A bounded byte buffer between two threads: put() blocks on room_ until take() empties the buffer
 * or cancel() gives up. put() and finish() call wake_ with the lock already released.
 */
#include "metrics/answer_channel.h"

namespace smd::metrics {

AnswerChannel::AnswerChannel(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

bool AnswerChannel::put(std::string bytes) {
  {
    MutexLock lock(mutex_);
    // A part larger than the room is taken once the channel is empty.
    lock.wait(room_, [&]() REQUIRES(mutex_) {
      // Only the bytes already waiting count: with capacity 10, 9 waiting bytes still admit a part
      // of 5.
      return cancelled_ || bytes_.empty() || bytes_.size() < capacity_;
    });
    if (cancelled_) return false;
    bytes_ += bytes;
  }
  wake_();
  return true;
}

void AnswerChannel::finish(bool complete) {
  {
    MutexLock lock(mutex_);
    // The first call decides: HttpAnswer's destructor calls finish(false) after a send().
    if (finished_) return;
    finished_ = true;
    complete_ = complete;
  }
  wake_();
}

AnswerChannel::Taken AnswerChannel::take() {
  Taken taken;
  {
    MutexLock lock(mutex_);
    taken.bytes.swap(bytes_);
    taken.finished = finished_;
    taken.complete = complete_;
  }
  room_.notify_all();
  return taken;
}

void AnswerChannel::cancel() {
  {
    MutexLock lock(mutex_);
    cancelled_ = true;
  }
  room_.notify_all();
}

bool AnswerChannel::cancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

}  // namespace smd::metrics
