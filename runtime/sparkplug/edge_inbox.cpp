#include "sparkplug/edge_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace smd::sparkplug {

EdgeInbox::EdgeInbox() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) {
    throw std::runtime_error(std::string("sparkplug: cannot create the edge node's wake-up "
                                         "eventfd: ") +
                             std::strerror(errno));
  }
}

void EdgeInbox::signal() {
  if (signalled_) return;
  signalled_ = true;
  const std::uint64_t one = 1;
  // Non-blocking: one write per take() cannot overflow the counter.
  [[maybe_unused]] const ssize_t n = ::write(event_.get(), &one, sizeof one);
}

void EdgeInbox::committed(std::uint32_t data_id) {
  MutexLock lock(mutex_);
  posted_.committed.insert(data_id);
  signal();
}

void EdgeInbox::device_online(std::uint32_t data_id, bool online) {
  MutexLock lock(mutex_);
  posted_.online.emplace_back(data_id, online);
  signal();
}

void EdgeInbox::devices(std::vector<FollowedDevice> devices) {
  MutexLock lock(mutex_);
  posted_.device_sets.push_back(std::move(devices));
  signal();
}

void EdgeInbox::request_stop() {
  MutexLock lock(mutex_);
  posted_.stop = true;
  signal();
}

EdgeInbox::Taken EdgeInbox::take() {
  MutexLock lock(mutex_);
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_.get(), &count, sizeof count);
  signalled_ = false;
  Taken taken = std::move(posted_);
  posted_ = Taken{};
  posted_.stop = taken.stop;  // a stop stays asked for
  return taken;
}

}  // namespace smd::sparkplug
