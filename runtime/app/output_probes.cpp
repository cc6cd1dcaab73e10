#include "app/output_probes.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/sqlite_handles.h"

namespace smd_runtime {

namespace {

OutputVerdict refused(std::string text) { return {OutputVerdict::Level::refused, std::move(text)}; }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file that is not there yet is created by the run in its folder.
OutputVerdict creatable(const std::string& path) {
  const std::string folder = folder_of(path);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return refused("its folder " + folder + " cannot be used: " + std::strerror(errno) +
                   "; create the folder first");
  }
  if (!S_ISDIR(info.st_mode)) return refused(folder + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return refused("cannot be created: its folder " + folder + " is not writable (" +
                   std::strerror(errno) + ")");
  }
  return {OutputVerdict::Level::ok, "not there yet; run creates it"};
}

struct DatabaseLook {
  int code = SQLITE_OK;
  std::string message;
};

// Opened read-only and asked for its schema: SQLite reads a file's header
// only when a statement needs it. No busy timeout: a lock is reported, not
// waited out.
DatabaseLook look_at_database(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const SqliteConnection db(raw);
  if (rc != SQLITE_OK) return {rc, sqlite3_errstr(rc)};
  sqlite3_stmt* statement = nullptr;
  const int prepared =
      sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master", -1, &statement, nullptr);
  const SqliteStatement query(statement);
  if (prepared != SQLITE_OK) return {prepared, sqlite3_errmsg(raw)};
  const int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) return {};
  return {step, sqlite3_errmsg(raw)};
}

}  // namespace

OutputVerdict probe_history(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return refused(std::strerror(errno));
    return creatable(path);
  }
  if (!S_ISREG(info.st_mode)) return refused("not a regular file; name an SQLite database file");
  const DatabaseLook look = look_at_database(path);
  if ((look.code & 0xFF) == SQLITE_BUSY) {
    return {OutputVerdict::Level::warning,
            "locked by another process right now (" + look.message +
                "); run waits 5 s for the lock at start-up and refuses the database if it is "
                "still held"};
  }
  if (look.code != SQLITE_OK) {
    return refused("cannot be read as an SQLite database (" + look.message +
                   "); name the history of an earlier run or a new file");
  }
  if (::access(path.c_str(), W_OK) != 0) {
    return refused("read-only (" + std::string(std::strerror(errno)) +
                   "; check the permissions of the file and its file system)");
  }
  const std::string folder = folder_of(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return refused("its folder " + folder + " is not writable (" + std::strerror(errno) +
                   "), and the write-ahead log is kept beside the database");
  }
  return {OutputVerdict::Level::ok, "an SQLite database, writable"};
}

OutputVerdict probe_output_file(const std::string& path, const std::string& what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return refused(std::strerror(errno));
    return creatable(path);
  }
  if (S_ISDIR(info.st_mode)) return refused("is a folder; name a file for the " + what);
  // Opening a FIFO to see whether a reader is there would end that reader's
  // input when we close it again.
  if (S_ISFIFO(info.st_mode)) {
    return {OutputVerdict::Level::warning,
            "a FIFO: run refuses it unless a reader has it open when run starts"};
  }
  if (::access(path.c_str(), W_OK) != 0) {
    return refused("not writable (" + std::string(std::strerror(errno)) + ")");
  }
  return {OutputVerdict::Level::ok, "writable; run appends to it"};
}

}  // namespace smd_runtime
