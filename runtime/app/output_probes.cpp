/*
 * Judges an output path with stat and access, and for a database also with a look inside, and
 * words the result as a verdict. Both probes stat the path first: a missing file is judged by its
 * folder through creatable, an existing one by its type and then its permissions. The first check
 * that fails decides, so a verdict gives one reason, and the order of the checks settles which one
 * the user reads.
 */
#include "app/output_probes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/history_probe.h"

namespace smd_runtime {

namespace {

OutputVerdict refused(std::string text) { return {OutputVerdict::Level::refused, std::move(text)}; }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 is the root itself, which substr would turn into an empty name: /a.db gives
  // /, out/a.db gives out.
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
  // Adding a file takes both write and search permission on the folder. access answers for the
  // real user id, not the effective one.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return refused("cannot be created: its folder " + folder + " is not writable (" +
                   std::strerror(errno) + ")");
  }
  return {OutputVerdict::Level::ok, "not there yet; run creates it"};
}

}  // namespace

OutputVerdict probe_history(const std::string& path) {
  // Run takes the database's lock before it opens the file, even a new one.
  if (const std::optional<std::string> holder = history_lock_holder(path)) {
    return refused("in use by another smd-host (" + *holder +
                   "); one host per history database: stop that one or give the run another "
                   "--history");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // ENOENT alone leads on to the folder check; another error, such as EACCES on a parent folder,
    // does not show that the file is missing.
    if (errno != ENOENT) return refused(std::strerror(errno));
    return creatable(path);
  }
  if (!S_ISREG(info.st_mode)) return refused("not a regular file; name an SQLite database file");
  const HistoryLook look = look_at_history(path);
  // The history state alone goes on to the permission checks below; the other states return their
  // verdict here.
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
  // What is neither a folder nor a FIFO is judged by permission alone, so a device node such as
  // /dev/null passes when writable.
  if (::access(path.c_str(), W_OK) != 0) {
    return refused("not writable (" + std::string(std::strerror(errno)) + ")");
  }
  return {OutputVerdict::Level::ok, "writable; run appends to it"};
}

}  // namespace smd_runtime
