/*
 * Takes the run's exclusive lock on the database file and, when another process has it, builds a
 * message that says who. acquire() checks the path, opens the file, checks the opened descriptor
 * again, locks it without waiting and only then writes the holder file, so a host that is turned
 * away never overwrites the name of the one running. The two lookups at the end find a holder by
 * different means: the name it wrote, or the kernel's list of locks.
 */
#include "store/history_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "base/errors.h"

namespace smd::store {
namespace {

std::string label_of(const std::string& db_path) { return "history database " + db_path; }

StoreError not_a_regular_file(const std::string& db_path) {
  return StoreError(label_of(db_path) + ": not a regular file; name an SQLite database file");
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

void name_the_holder(const std::string& db_path) {
  const std::string path = HistoryLock::holder_path(db_path);
  // O_TRUNC clears the name an earlier run left behind. O_NOFOLLOW makes the open fail on a
  // symbolic link, so the link's target is not emptied.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    const int error = errno;
    throw StoreError(label_of(db_path) + ": cannot write " + path + ", which names its holder: " +
                     std::strerror(error) + " (check that its folder is writable)");
  }
  // Zeroed, and one byte is held back from gethostname, so the name is terminated even when it is
  // cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string holder = "pid " + std::to_string(::getpid()) + " on " + host + "\n";
  if (::write(fd.get(), holder.data(), holder.size()) != static_cast<ssize_t>(holder.size())) {
    // The lock holds all the same; only the next one's message names no holder.
  }
}

}  // namespace

HistoryLock HistoryLock::acquire(const std::string& db_path) {
  // SQLite would make "<path>-journal" beside a device or a FIFO before it
  // found it cannot be a database: refuse it before anything is created.
  struct stat info {};
  if (::stat(db_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    throw not_a_regular_file(db_path);
  }
  // O_NONBLOCK: a FIFO put there since the look above must not hang the start.
  UniqueFd fd(::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd && (errno == EACCES || errno == EROFS)) {
    // A flock needs no write access: a read-only file is still locked, and
    // refused as read-only once SQLite has opened it.
    const int error = errno;
    // There is no O_CREAT here, so a missing file in a folder without write access fails with
    // ENOENT; the first error is put back because it names the real obstacle.
    fd.reset(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) errno = error;
  }
  if (!fd) {
    const int error = errno;
    throw StoreError(label_of(db_path) + ": cannot open or create it: " + std::strerror(error) +
                     " (check that its folder exists and is writable)");
  }
  // Checks the file actually opened, since the path may have changed after the stat above. It also
  // fills info for a file that was just created, and the holder lookup below needs its device and
  // inode.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw not_a_regular_file(db_path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      // The written name comes first because it includes the host; the lock list gives just a pid.
      // If that list cannot be read, the exception is dropped so that the caller still learns the
      // database is in use.
      std::string holder = named_holder(db_path);
      if (holder.empty()) {
        try {
          if (const auto pid = flock_holder_pid(info.st_dev, info.st_ino)) holder = "pid " + *pid;
        } catch (const std::system_error&) {
        }
      }
      if (holder.empty()) holder = "a process that has not written its name yet";
      throw StoreError(label_of(db_path) + " is in use by another smd-host (" + holder +
                       "); one host per history database: stop that one or give this run "
                       "another --history");
    }
    throw StoreError(label_of(db_path) + ": cannot lock it: " + std::strerror(error));
  }
  name_the_holder(db_path);
  // The lock lasts as long as this descriptor, so it moves into the returned object instead of
  // closing here.
  return HistoryLock(std::move(fd));
}

std::optional<std::string> flock_holder_pid(dev_t device, ino_t inode,
                                            const std::string& locks_path) {
  UniqueFd fd(::open(locks_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category());
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device in hex.
  std::ostringstream wanted;
  // Device 8:1 with inode 5678 becomes "08:01:5678". The width applies to one output only and is
  // set again for the minor number, while hex and the fill character stay until changed; the inode
  // is decimal.
  wanted << std::hex;
  wanted.width(2);
  wanted.fill('0');
  wanted << major(device) << ":";
  wanted.width(2);
  wanted << minor(device) << ":" << std::dec << inode;
  std::istringstream locks(read_all(fd.get()));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;  // a waiter, listed under the holder
    fields >> advisory >> access >> pid >> where;
    if (kind == "FLOCK" && where == wanted.str()) return pid;
  }
  return std::nullopt;
}

// A file that cannot be opened or read gives the same empty result as an empty one. Only the first
// line counts: "pid 1234 on box" without its newline.
std::string named_holder(const std::string& db_path) {
  UniqueFd fd(::open(HistoryLock::holder_path(db_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  char text[256] = {};
  const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  std::string holder = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "";
  const std::size_t end = holder.find_first_of("\n");
  if (end != std::string::npos) holder.resize(end);
  return holder;
}

}  // namespace smd::store
