/*
 * Collects what other threads post and hands it over in batches to the thread that calls take().
 * Posts that can merge do: a commit is a dataId in a set and a status replaces the device's
 * earlier one, while alarms queue up to a bound and device sets pile up in order. Posts raise the
 * wake under the same mutex that take() clears it under, so none can fall between the clearing and
 * the emptying.
 */
#include "publish/publisher_inbox.h"

namespace smd::publish {

PublisherInbox::PublisherInbox(std::size_t max_alarms)
    : max_alarms_(max_alarms), wake_("mqtt: the publisher") {}

void PublisherInbox::committed(std::uint32_t data_id) {
  MutexLock lock(mutex_);
  posted_.committed.insert(data_id);
  wake_.raise();
}

void PublisherInbox::status(std::uint32_t data_id, std::string line) {
  MutexLock lock(mutex_);
  for (auto& entry : posted_.statuses) {
    if (entry.first == data_id) {
      entry.second = std::move(line);
      wake_.raise();
      return;
    }
  }
  posted_.statuses.emplace_back(data_id, std::move(line));
  wake_.raise();
}

void PublisherInbox::alarm(std::uint32_t data_id, std::string line) {
  MutexLock lock(mutex_);
  if (alarms_.size() >= max_alarms_) {
    alarms_.pop_front();
    ++alarms_dropped_;
  }
  alarms_.push_back(Alarm{data_id, std::move(line)});
  wake_.raise();
}

void PublisherInbox::devices(std::vector<std::uint32_t> data_ids) {
  MutexLock lock(mutex_);
  posted_.device_sets.push_back(std::move(data_ids));
  wake_.raise();
}

void PublisherInbox::request_stop() {
  MutexLock lock(mutex_);
  posted_.stop = true;
  wake_.raise();
}

bool PublisherInbox::urgent() const {
  MutexLock lock(mutex_);
  return posted_.stop || !posted_.device_sets.empty() || !posted_.statuses.empty() ||
         !alarms_.empty();
}

PublisherInbox::Taken PublisherInbox::take(std::size_t max_alarms) {
  MutexLock lock(mutex_);
  wake_.clear();
  Taken taken;
  taken.committed.swap(posted_.committed);
  taken.statuses.swap(posted_.statuses);
  taken.device_sets.swap(posted_.device_sets);
  // Copied, not reset: once a stop is requested, every later take() and urgent() reports it too.
  taken.stop = posted_.stop;
  // Alarms past the bound stay queued although the wake is already cleared; urgent() and
  // alarms_waiting() still show them.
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
