/*
 * Collects posts from other threads until the node's thread takes them all at once. Commits of one
 * device merge into a single entry, while online changes and device sets keep their order.
 */
#include "sparkplug/edge_inbox.h"

namespace smd::sparkplug {

EdgeInbox::EdgeInbox() : wake_("sparkplug: the edge node") {}

void EdgeInbox::committed(std::uint32_t data_id) {
  MutexLock lock(mutex_);
  posted_.committed.insert(data_id);
  wake_.raise();
}

void EdgeInbox::device_online(std::uint32_t data_id, bool online) {
  MutexLock lock(mutex_);
  posted_.online.emplace_back(data_id, online);
  wake_.raise();
}

void EdgeInbox::devices(std::vector<FollowedDevice> devices) {
  MutexLock lock(mutex_);
  posted_.device_sets.push_back(std::move(devices));
  wake_.raise();
}

void EdgeInbox::request_stop() {
  MutexLock lock(mutex_);
  posted_.stop = true;
  wake_.raise();
}

EdgeInbox::Taken EdgeInbox::take() {
  MutexLock lock(mutex_);
  // Cleared under the same lock that empties posted_, so a later post raises it again.
  wake_.clear();
  Taken taken = std::move(posted_);
  posted_ = Taken{};
  posted_.stop = taken.stop;  // a stop stays asked for
  return taken;
}

}  // namespace smd::sparkplug
