#include "check/output_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/unique_fd.h"
#include "store/history_probe.h"

namespace smd::check {

namespace {

OutputVerdict refused(std::string text) { return {OutputVerdict::Level::refused, std::move(text)}; }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why run could not create its files in `folder`, nullopt when it can: an
// unnamed file (O_TMPFILE) made there and closed again, so the probe takes
// the same path through the kernel as the run's own files (a read-only
// mount, a sandbox, a file system that makes no files such as /proc or
// /sys) and leaves nothing anyone can see. A file system that makes no
// unnamed files gets a named one, removed at once.
std::optional<std::string> cannot_create_in(const std::string& folder) {
  UniqueFd unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed) return std::nullopt;
  int error = errno;
  if (error == EOPNOTSUPP || error == EISDIR) {
    std::string name = (folder == "/" ? "" : folder) + "/.smd-host-check-XXXXXX";
    UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
    if (named) {
      ::unlink(name.c_str());
      return std::nullopt;
    }
    error = errno;
  }
  return std::string(std::strerror(error));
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
  if (const std::optional<std::string> reason = cannot_create_in(folder)) {
    return refused("cannot be created: no file can be made in its folder " + folder + " (" +
                   *reason + ")");
  }
  return {OutputVerdict::Level::ok, "not there yet; run creates it"};
}

// The history's own verdict, the lock aside.
OutputVerdict probe_history_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return refused(std::strerror(errno));
    return creatable(path);
  }
  if (!S_ISREG(info.st_mode)) return refused("not a regular file; name an SQLite database file");
  const HistoryLook look = look_at_history(path);
  switch (look.state) {
    case HistoryLook::State::history:
      break;
    case HistoryLook::State::newer:
      return refused("written by a newer smd-host (schema version " + std::to_string(look.version) +
                     "); run it with that version");
    case HistoryLook::State::locked:
      return {OutputVerdict::Level::warning,
              "locked by another process right now (" + look.reason +
                  "); run waits 5 s for the lock at start-up and refuses the database if it is "
                  "still held"};
    case HistoryLook::State::not_a_database:
      return refused("cannot be read as an SQLite database (" + look.reason +
                     "); name the history of an earlier run or a new file");
  }
  if (::access(path.c_str(), W_OK) != 0) {
    return refused("read-only (" + std::string(std::strerror(errno)) +
                   "; check the permissions of the file and its file system)");
  }
  const std::string folder = folder_of(path);
  if (const std::optional<std::string> reason = cannot_create_in(folder)) {
    return refused("no file can be made in its folder " + folder + " (" + *reason +
                   "), and the write-ahead log is kept beside the database");
  }
  return {OutputVerdict::Level::ok, "an SQLite database, writable"};
}

}  // namespace

OutputVerdict probe_history(const std::string& path, const std::string& locks_path) {
  // Run takes the database's lock before it opens the file, even a new one.
  const LockHolderLook holder = history_lock_holder(path, locks_path);
  if (holder.state == LockHolderLook::State::held) {
    return refused("in use by another smd-host (" + holder.text +
                   "); one host per history database: stop that one or give the run another "
                   "--history");
  }
  OutputVerdict verdict = probe_history_file(path);
  if (holder.state == LockHolderLook::State::unknown && verdict.level == OutputVerdict::Level::ok) {
    verdict = {OutputVerdict::Level::warning, "cannot tell whether another smd-host holds it (" +
                                                  holder.text + "); run refuses it if one does"};
  }
  return verdict;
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

}  // namespace smd::check
