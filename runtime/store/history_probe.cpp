/*
 * Answers two questions about a history database without changing it: whether its schema version
 * is one this host can handle, and who holds its run lock. The first opens the database read-only
 * and sorts the outcome into a HistoryLook; the second looks for the lock file's device and inode
 * in /proc/locks. The two share no state and can be called in either order.
 */
#include "store/history_probe.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "store/history_lock.h"
#include "store/history_schema.h"

namespace smd_runtime {

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

HistoryLook failed(int rc, const std::string& reason) {
  HistoryLook look;
  // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xFF is 5, SQLITE_BUSY.
  look.state = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED
                   ? HistoryLook::State::locked
                   : HistoryLook::State::not_a_database;
  look.reason = reason;
  return look;
}

}  // namespace

HistoryLook look_at_history(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before rc is checked, because a failed open usually still hands back a handle that must
  // be closed.
  const std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) return failed(rc, sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  // SQLite reads the file's header only when a statement needs it.
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &statement, nullptr);
  // Declared after db, so it is destroyed first: sqlite3_close refuses a connection that still has
  // an unfinalized statement.
  const std::unique_ptr<sqlite3_stmt, Finalize> query(statement);
  if (prepared != SQLITE_OK) return failed(prepared, sqlite3_errmsg(raw));
  const int step = sqlite3_step(statement);
  if (step != SQLITE_ROW) return failed(step, sqlite3_errmsg(raw));
  HistoryLook look;
  look.version = sqlite3_column_int(statement, 0);
  if (look.version > kHistorySchemaVersion) look.state = HistoryLook::State::newer;
  return look;
}

std::optional<std::string> history_lock_holder(const std::string& db_path) {
  const std::string lock = HistoryLock::lock_path(db_path);
  struct stat info {};
  if (::stat(lock.c_str(), &info) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device in hex.
  std::ostringstream wanted;
  wanted << std::hex;
  wanted.width(2);
  wanted.fill('0');
  wanted << major(info.st_dev) << ":";
  // The width lasts for one output while fill and hex persist, so it is set again: major 8, minor
  // 1, inode 5678 give "08:01:5678".
  wanted.width(2);
  wanted << minor(info.st_dev) << ":" << std::dec << info.st_ino;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiter, listed under the holder
    fields >> advisory >> access >> pid >> where;
    if (kind != "FLOCK" || where != wanted.str()) continue;
    std::ifstream file(lock);
    std::string holder;
    std::getline(file, holder);
    return holder.empty() ? "pid " + pid : holder;
  }
  return std::nullopt;
}

}  // namespace smd_runtime
