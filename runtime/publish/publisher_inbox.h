#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/wake_event.h"
#include "publish/publish_namespace.h"

// The one way into the publisher's thread: other threads post commits,
// statuses, alarms and the stop here, under one mutex, and an eventfd tells
// the publisher's poll() that something waits. Posting never blocks on the
// network and costs a system call only when the inbox was empty.
namespace smd::publish {

class PublisherInbox {
 public:
  struct Alarm {
    std::uint32_t data_id = 0;
    std::string line;
  };
  struct Taken {
    std::set<std::uint32_t> committed;
    std::vector<std::pair<std::uint32_t, std::string>> statuses;  // the latest per device
    std::vector<Alarm> alarms;                                    // oldest first
    // The dataIds of the devices each reload left polling, oldest first:
    // every set, not the latest alone, so a device that one reload added
    // and the next removed still has its rows sent.
    std::vector<std::vector<std::uint32_t>> device_sets;
    bool stop = false;
  };

  // Beyond `max_alarms` waiting, the oldest alarm is dropped and counted.
  explicit PublisherInbox(std::size_t max_alarms);
  PublisherInbox(const PublisherInbox&) = delete;
  PublisherInbox& operator=(const PublisherInbox&) = delete;

  // Any thread.
  void committed(std::uint32_t data_id);
  void status(std::uint32_t data_id, std::string line);
  void alarm(std::uint32_t data_id, std::string line);
  // A reload applied: the devices polled from now on. Posted before any of
  // the added devices polls, so their first statuses find their streams.
  void devices(std::vector<std::uint32_t> data_ids);
  void request_stop();

  // Readable while something was posted and not taken yet.
  int fd() const { return wake_.fd(); }
  // Something other than commits waits: no reason to let commits gather.
  bool urgent() const;
  // The publisher's thread: everything posted, but at most `max_alarms`
  // alarms (the rest wait, see alarms_waiting()).
  Taken take(std::size_t max_alarms);
  std::size_t alarms_waiting() const;
  std::uint64_t alarms_dropped() const;

 private:
  const std::size_t max_alarms_;
  // Raised and cleared under mutex_; its descriptor is read by any thread.
  WakeEvent wake_;
  mutable Mutex mutex_;
  Taken posted_ GUARDED_BY(mutex_);
  std::deque<Alarm> alarms_ GUARDED_BY(mutex_);
  std::uint64_t alarms_dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace smd::publish
