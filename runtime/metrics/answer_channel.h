#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>

#include "base/annotated_mutex.h"
#include "metrics/metrics_namespace.h"

// The bytes of one answer on their way from a worker thread, which makes
// them, to the listener's thread, which writes them to the client. At most
// `capacity` bytes wait here: a worker whose client reads slowly waits for
// room, so a download of any size holds a bounded amount of memory.
namespace smd::metrics {

class AnswerChannel {
 public:
  // `wake` tells the listener's thread that bytes or the end are there;
  // called on the worker's thread, never under the channel's lock.
  AnswerChannel(std::size_t capacity, std::function<void()> wake);

  // The worker's side. Waits while the channel is full; false once it is
  // cancelled (the client went, the listener stops): the worker stops
  // making the answer.
  bool put(std::string bytes);
  // No more bytes. `complete`: the answer is whole and the connection may
  // serve another request; otherwise it is closed after what was put, so
  // the client sees an answer cut short, never a short one taken for whole.
  void finish(bool complete);

  // The listener's side: every byte waiting now, and whether that is the end.
  struct Taken {
    std::string bytes;
    bool finished = false;
    bool complete = false;
  };
  Taken take();
  void cancel();
  bool cancelled() const;

 private:
  const std::size_t capacity_;
  const std::function<void()> wake_;
  mutable Mutex mutex_;
  std::condition_variable room_;
  std::string bytes_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
  bool complete_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
};

}  // namespace smd::metrics
