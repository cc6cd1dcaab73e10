#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "publish/publish_namespace.h"

// The messages handed to the client library and not acknowledged yet, by
// message id, each with the publisher's own note of what it stands for.
// Windowed messages (a backlog's records) count against the adaptive
// window with their bytes; other messages (statuses, alarms, births) have
// a bound of their own. A broker that acknowledges nothing for
// `stall_after` while messages wait is stalled: it takes messages but does
// not answer. The time is an argument; the ledger never reads a clock.
namespace smd::publish {

enum class InFlightFlow { windowed, other };

template <typename Note>
class InFlightLedger {
 public:
  using Clock = Deadline::Clock;

  explicit InFlightLedger(std::chrono::milliseconds stall_after) : stall_after_(stall_after) {}

  // `bytes` counts against the window's byte bound (windowed messages only).
  void add(int mid, InFlightFlow flow, std::size_t bytes, Note note, Clock::time_point now) {
    // The stall is timed from when something began to wait, not from the
    // last acknowledgement long before.
    if (waiting() == 0) last_progress_ = now;
    // An id the library gives again has no message in flight under it any
    // more: its old entry goes, so the counts stay those of the map.
    forget(mid);
    const std::size_t counted = flow == InFlightFlow::windowed ? bytes : 0;
    entries_[mid] = Entry{flow, counted, std::move(note)};
    if (flow == InFlightFlow::windowed) {
      ++windowed_;
      bytes_ += counted;
    } else {
      ++other_;
    }
  }

  // The broker has `mid`: its note, or none for a message not in flight
  // (one the ledger forgot at a reconnection).
  std::optional<Note> settle(int mid, Clock::time_point now) {
    std::optional<Note> note = forget(mid);
    if (note) last_progress_ = now;
    return note;
  }

  // Settles every message whose note matches, in no particular order: where
  // the broker answers in order, one acknowledgement settles those before
  // it. Counts as progress when any was settled.
  template <typename Predicate>
  std::vector<Note> settle_if(Predicate predicate, Clock::time_point now) {
    std::vector<int> mids;
    for (const auto& [mid, entry] : entries_) {
      if (predicate(entry.note)) mids.push_back(mid);
    }
    std::vector<Note> notes;
    notes.reserve(mids.size());
    for (int mid : mids) notes.push_back(*forget(mid));
    if (!notes.empty()) last_progress_ = now;
    return notes;
  }

  // A new connection: what still waits gets the full time again.
  void restart(Clock::time_point now) { last_progress_ = now; }
  // Nothing is in flight any more (the library forgot it all).
  void clear() {
    entries_.clear();
    windowed_ = other_ = bytes_ = 0;
  }

  std::size_t windowed() const { return windowed_; }
  std::size_t other() const { return other_; }
  std::size_t waiting() const { return windowed_ + other_; }
  std::size_t bytes() const { return bytes_; }

  // When the wait for an acknowledgement becomes a stall; unarmed while
  // nothing waits.
  Deadline stall() const {
    return waiting() > 0 ? Deadline(last_progress_ + stall_after_) : Deadline();
  }
  bool stalled(Clock::time_point now) const { return stall().expired(now); }
  std::chrono::milliseconds stall_after() const { return stall_after_; }

  template <typename Predicate>
  std::size_t count_if(Predicate predicate) const {
    std::size_t n = 0;
    for (const auto& [mid, entry] : entries_) n += predicate(entry.note) ? 1 : 0;
    return n;
  }

 private:
  struct Entry {
    InFlightFlow flow = InFlightFlow::windowed;
    std::size_t bytes = 0;
    Note note;
  };

  std::optional<Note> forget(int mid) {
    auto it = entries_.find(mid);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.flow == InFlightFlow::windowed) {
      --windowed_;
      bytes_ -= entry.bytes;
    } else {
      --other_;
    }
    return std::move(entry.note);
  }

  const std::chrono::milliseconds stall_after_;
  std::unordered_map<int, Entry> entries_;
  std::size_t windowed_ = 0;
  std::size_t other_ = 0;
  std::size_t bytes_ = 0;
  Clock::time_point last_progress_{};
};

}  // namespace smd::publish
