#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "store/store_namespace.h"

// One host per history database: an exclusive flock on the database file
// itself, held for the whole run and released by the kernel however the
// process ends, so a stale file never locks anyone out and no stray rm of
// a side file lets a second host in. It is a flock, not a POSIX (fcntl)
// lock: SQLite keeps its own POSIX locks on the same file, a separate kind
// on Linux, and a POSIX lock would drop when any descriptor of the file
// closed. "<db>.lock" beside it only names the holder (pid and host name)
// for the message the next one gets.
//
// Closing any descriptor of the file drops every POSIX lock this process
// holds on it, SQLite's included: keep the lock until every connection to
// the database in this process is closed.
namespace smd::store {

class HistoryLock {
 public:
  // Refuses a path that is there but not a regular file (a device, a FIFO,
  // a folder) before anything beside it is created; creates a missing
  // database file empty (SQLite takes an empty file as a new database).
  // StoreError naming the database and its holder when another process
  // has it.
  static HistoryLock acquire(const std::string& db_path);
  HistoryLock(HistoryLock&&) noexcept = default;
  HistoryLock& operator=(HistoryLock&&) noexcept = default;

  static std::string holder_path(const std::string& db_path) { return db_path + ".lock"; }

 private:
  explicit HistoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The pid of a process holding a flock on the file (device, inode), as
// `locks_path` (/proc/locks) lists it; nullopt when none does. Throws
// std::system_error when the list cannot be read.
std::optional<std::string> flock_holder_pid(dev_t device, ino_t inode,
                                            const std::string& locks_path = "/proc/locks");

// The holder's name as "<db>.lock" gives it; empty when it gives none.
std::string named_holder(const std::string& db_path);

}  // namespace smd::store
