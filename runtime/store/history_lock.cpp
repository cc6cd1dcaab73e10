/*
 * Gives one process at a time the history database. acquire() opens the lock file, tries the flock
 * without waiting, and either reports the holder named in the file or writes its own name there.
 * The lock lasts as long as the descriptor moved into the returned object stays open.
 */
#include "store/history_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace smd_runtime {
namespace {

std::string read_holder(int fd) {
  char text[256] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  std::string holder = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "";
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
  // A process can hold the lock before it has written the file, so empty text is a normal case.
  return holder.empty() ? "a process that has not written its name yet" : holder;
}

}  // namespace

HistoryLock HistoryLock::acquire(const std::string& db_path) {
  const std::string path = lock_path(db_path);
  // There is no O_TRUNC because the file may name a current holder, which the error below needs.
  // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to an executed program.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    // Saved first, as building the message may change errno.
    const int error = errno;
    throw StoreError("history database " + db_path + ": cannot open its lock file " + path + ": " +
                     std::strerror(error) + " (check that its directory is writable)");
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      throw StoreError("history database " + db_path + " is in use by another smd-host (" +
                       read_holder(fd.get()) +
                       "); one host per history database: stop that one or give this run "
                       "another --history");
    }
    throw StoreError("history database " + db_path + ": cannot lock " + path + ": " +
                     std::strerror(error));
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string holder = "pid " + std::to_string(::getpid()) + " on " + host + "\n";
  // Emptied before writing, so a shorter name leaves no tail of the previous one.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    // The lock holds all the same; only the next one's message names no holder.
  }
  return HistoryLock(std::move(fd));
}

}  // namespace smd_runtime
