#pragma once

#include <optional>
#include <string>

// A history file looked at the way `check` needs: read-only, without a busy
// wait, without creating, migrating or locking anything.
namespace smd_runtime {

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

// Who holds the database's run lock (HistoryLock) now, as its lock file
// names them; nullopt when nobody does. Read from /proc/locks, so the lock
// is neither taken nor its file created; nullopt as well when that cannot
// be read.
std::optional<std::string> history_lock_holder(const std::string& db_path);

}  // namespace smd_runtime
