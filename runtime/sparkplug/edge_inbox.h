#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/wake_event.h"
#include "config/config.h"
#include "sparkplug/sparkplug_namespace.h"

// The one way into the edge node's thread: other threads post commits,
// device states, reloaded device sets and the stop under one mutex, and an
// eventfd tells the node's poll() that something waits. Posting never
// blocks on the network.
namespace smd::sparkplug {

// A device of the set a reload left polling; `set_up_anew`: the reload
// changed it (its DDEATH, then a DBIRTH with what it is now).
struct FollowedDevice {
  DeviceConfig config;
  bool set_up_anew = false;
};

class EdgeInbox {
 public:
  struct Taken {
    std::set<std::uint32_t> committed;
    std::vector<std::pair<std::uint32_t, bool>> online;  // in the order they happened
    // The device set each reload left polling, oldest first.
    std::vector<std::vector<FollowedDevice>> device_sets;
    bool stop = false;
  };

  EdgeInbox();
  EdgeInbox(const EdgeInbox&) = delete;
  EdgeInbox& operator=(const EdgeInbox&) = delete;

  // Any thread.
  void committed(std::uint32_t data_id);
  void device_online(std::uint32_t data_id, bool online);
  void devices(std::vector<FollowedDevice> devices);
  void request_stop();

  // Readable while something was posted and not taken yet.
  int fd() const { return wake_.fd(); }
  // The node's thread.
  Taken take();

 private:
  // Raised and cleared under mutex_; its descriptor is read by any thread.
  WakeEvent wake_;
  Mutex mutex_;
  Taken posted_ GUARDED_BY(mutex_);
};

}  // namespace smd::sparkplug
