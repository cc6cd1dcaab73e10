/*
 * Keeps one entry per dataId and moves it between live, retiring and removed: follow() compares
 * the entries with a reload's devices, and drained() applies what the caller found out about a
 * stream's rows. Entries are never erased, so a removed stream stays listed in data_ids() and can
 * be resumed or go back to retiring.
 */
#include "publish/stream_set.h"

#include <set>

namespace smd::publish {

StreamSet::StreamSet(const std::vector<std::uint32_t>& data_ids) {
  for (std::uint32_t id : data_ids) entries_[id] = Entry{};
}

// With 1 and 2 live, follow({2, 3}) opens 3, retires 1 and leaves 2 untouched; the set drops
// duplicate ids, so none is reported twice.
StreamSet::Change StreamSet::follow(const std::vector<std::uint32_t>& data_ids, Time now) {
  Change change;
  const std::set<std::uint32_t> wanted(data_ids.begin(), data_ids.end());
  for (std::uint32_t id : wanted) {
    auto found = entries_.find(id);
    if (found == entries_.end()) {
      entries_[id] = Entry{};
      change.opened.push_back(id);
    } else if (found->second.state != State::live) {
      found->second = Entry{};
      change.resumed.push_back(id);
    }
  }
  for (auto& [id, entry] : entries_) {
    // Only live entries retire here, so a stream removed by an earlier reload keeps that reload's
    // time.
    if (entry.state != State::live || wanted.count(id) != 0) continue;
    entry.state = State::retiring;
    entry.removed_at = now;
    change.retiring.push_back(id);
  }
  return change;
}

// True only on the step from retiring to removed, so repeated calls make the removed status due
// once, unless late rows bring the stream back in between.
bool StreamSet::drained(std::uint32_t data_id, bool done) {
  auto found = entries_.find(data_id);
  if (found == entries_.end()) return false;
  Entry& entry = found->second;
  if (entry.state == State::retiring && done) {
    entry.state = State::removed;
    return true;
  }
  if (entry.state == State::removed && !done) entry.state = State::retiring;
  return false;
}

std::optional<StreamSet::State> StreamSet::state(std::uint32_t data_id) const {
  auto found = entries_.find(data_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second.state;
}

std::optional<StreamSet::Time> StreamSet::removed_at(std::uint32_t data_id) const {
  auto found = entries_.find(data_id);
  if (found == entries_.end() || found->second.state == State::live) return std::nullopt;
  return found->second.removed_at;
}

std::vector<std::uint32_t> StreamSet::data_ids() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

}  // namespace smd::publish
