#include "publish/publisher_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace smd::publish {

PublisherInbox::PublisherInbox(std::size_t max_alarms)
    : max_alarms_(max_alarms), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) {
    throw std::runtime_error(std::string("mqtt: cannot create the publisher's wake-up eventfd: ") +
                             std::strerror(errno));
  }
}

void PublisherInbox::signal() {
  if (signalled_) return;
  signalled_ = true;
  const std::uint64_t one = 1;
  // Non-blocking: the counter cannot overflow with one write per take().
  [[maybe_unused]] const ssize_t n = ::write(event_.get(), &one, sizeof one);
}

void PublisherInbox::committed(std::uint32_t data_id) {
  MutexLock lock(mutex_);
  posted_.committed.insert(data_id);
  signal();
}

void PublisherInbox::status(std::uint32_t data_id, std::string line) {
  MutexLock lock(mutex_);
  for (auto& entry : posted_.statuses) {
    if (entry.first == data_id) {
      entry.second = std::move(line);
      signal();
      return;
    }
  }
  posted_.statuses.emplace_back(data_id, std::move(line));
  signal();
}

void PublisherInbox::alarm(std::uint32_t data_id, std::string line) {
  MutexLock lock(mutex_);
  if (alarms_.size() >= max_alarms_) {
    alarms_.pop_front();
    ++alarms_dropped_;
  }
  alarms_.push_back(Alarm{data_id, std::move(line)});
  signal();
}

void PublisherInbox::devices(std::vector<std::uint32_t> data_ids) {
  MutexLock lock(mutex_);
  posted_.device_sets.push_back(std::move(data_ids));
  signal();
}

void PublisherInbox::request_stop() {
  MutexLock lock(mutex_);
  posted_.stop = true;
  signal();
}

bool PublisherInbox::urgent() const {
  MutexLock lock(mutex_);
  return posted_.stop || !posted_.device_sets.empty() || !posted_.statuses.empty() ||
         !alarms_.empty();
}

PublisherInbox::Taken PublisherInbox::take(std::size_t max_alarms) {
  MutexLock lock(mutex_);
  std::uint64_t count = 0;
  while (::read(event_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  signalled_ = false;
  Taken taken;
  taken.committed.swap(posted_.committed);
  taken.statuses.swap(posted_.statuses);
  taken.device_sets.swap(posted_.device_sets);
  taken.stop = posted_.stop;
  while (!alarms_.empty() && taken.alarms.size() < max_alarms) {
    taken.alarms.push_back(std::move(alarms_.front()));
    alarms_.pop_front();
  }
  return taken;
}

std::size_t PublisherInbox::alarms_waiting() const {
  MutexLock lock(mutex_);
  return alarms_.size();
}

std::uint64_t PublisherInbox::alarms_dropped() const {
  MutexLock lock(mutex_);
  return alarms_dropped_;
}

}  // namespace smd::publish
