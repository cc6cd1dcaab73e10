#pragma once

#include <string>

#include "base/unique_fd.h"

// One host per history database: an exclusive flock on "<db>.lock" beside
// it, held for the whole run and released by the kernel however the
// process ends, so a stale file never locks anyone out. The file names its
// holder (pid and host name) for the message the next one gets.
namespace smd_runtime {

class HistoryLock {
 public:
  // StoreError naming the database and its holder when another process has it.
  static HistoryLock acquire(const std::string& db_path);
  HistoryLock(HistoryLock&&) noexcept = default;
  HistoryLock& operator=(HistoryLock&&) noexcept = default;

  static std::string lock_path(const std::string& db_path) { return db_path + ".lock"; }

 private:
  explicit HistoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace smd_runtime
