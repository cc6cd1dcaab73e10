/*
 * Answers two separate questions about a history file without changing it: whether SQLite can read
 * it and at which schema version, and which process holds the run lock. The first opens a
 * short-lived read-only connection; the second looks up the file's device and inode in the lock
 * list. Problems come back as a state with a text.
 */
#include "store/history_probe.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "store/history_lock.h"
#include "store/history_schema.h"

namespace smd::store {

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

HistoryLook failed(int rc, const std::string& reason) {
  HistoryLook look;
  // The low byte is the primary result code: SQLITE_BUSY_RECOVERY is 261, and 261 & 0xFF is 5,
  // SQLITE_BUSY.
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
  // SQLite can hand back a handle even when opening fails, so it is owned before rc is checked.
  // The statement is declared later and so is finalized before the connection closes.
  const std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) return failed(rc, sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  // SQLite reads the file's header only when a statement needs it.
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &statement, nullptr);
  const std::unique_ptr<sqlite3_stmt, Finalize> query(statement);
  if (prepared != SQLITE_OK) return failed(prepared, sqlite3_errmsg(raw));
  const int step = sqlite3_step(statement);
  if (step != SQLITE_ROW) return failed(step, sqlite3_errmsg(raw));
  HistoryLook look;
  look.version = sqlite3_column_int(statement, 0);
  // An older version, 0 included, keeps the default state, history.
  if (look.version > kHistorySchemaVersion) look.state = HistoryLook::State::newer;
  return look;
}

LockHolderLook history_lock_holder(const std::string& db_path, const std::string& locks_path) {
  LockHolderLook look;
  struct stat info {};
  if (::stat(db_path.c_str(), &info) != 0) return look;  // nothing there to hold
  std::optional<std::string> pid;
  try {
    pid = flock_holder_pid(info.st_dev, info.st_ino, locks_path);
  } catch (const std::system_error& error) {
    look.state = LockHolderLook::State::unknown;
    look.text = "cannot read " + locks_path + ": " + error.code().message();
    return look;
  }
  if (!pid) return look;
  look.state = LockHolderLook::State::held;
  // The name file is the holder's only while it names that pid: a stray
  // copy or an older run's is not believed.
  const std::string named = named_holder(db_path);
  const std::string by_pid = "pid " + *pid;
  // The space after the pid matters: "pid 12" must not accept a file that says "pid 123 on box".
  look.text = named == by_pid || named.rfind(by_pid + " ", 0) == 0 ? named : by_pid;
  return look;
}

}  // namespace smd::store
