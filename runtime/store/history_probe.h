#pragma once

#include <optional>
#include <string>

#include "store/store_namespace.h"

// A history file looked at the way `check` needs: read-only, without a busy
// wait, without creating, migrating or locking anything.
namespace smd::store {

struct HistoryLook {
  enum class State {
    history,         // an SQLite database this host can bring up to date
    newer,           // written by a newer smd-host (its schema version)
    locked,          // another connection holds a lock on it right now
    not_a_database,  // or unreadable: `reason` says which
  };
  State state = State::history;
  int version = 0;
  std::string reason;
};

// `path` must exist.
HistoryLook look_at_history(const std::string& path);

// Whether another host holds the database's run lock (HistoryLock) now.
struct LockHolderLook {
  enum class State {
    free,     // nobody (or no file there yet)
    held,     // `text` names the holder
    unknown,  // the list of locks cannot be read: `text` says why
  };
  State state = State::free;
  std::string text;
};

// Read from `locks_path` (/proc/locks), so the lock is neither taken nor
// anything created.
LockHolderLook history_lock_holder(const std::string& db_path,
                                   const std::string& locks_path = "/proc/locks");

}  // namespace smd::store
