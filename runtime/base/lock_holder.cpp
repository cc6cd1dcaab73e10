/*
 * Finds a lock's holder by building the file's device and inode key and comparing it with the
 * lines of /proc/locks; a process's name comes from its comm entry.
 */
#include "base/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace smd::base {

std::optional<pid_t> flock_holder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:18:5 0 EOF": the file's device in
  // hex, then its inode.
  std::ostringstream wanted;
  // width() lasts for one output only, so it is set again for the minor number, while hex and the
  // fill stay. Major 0, minor 24 and inode 5 give "00:18:5".
  wanted << std::hex;
  wanted.width(2);
  wanted.fill('0');
  wanted << major(info.st_dev) << ":";
  wanted.width(2);
  wanted << minor(info.st_dev) << ":" << std::dec << info.st_ino;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, where;
    long pid = 0;
    fields >> number >> kind;
    // A waiter's line has "->" where the lock type would be, which shifts the later fields by one.
    if (kind == "->") continue;  // a waiter, not the holder
    fields >> advisory >> access >> pid >> where;
    if (kind == "FLOCK" && where == wanted.str() && pid > 0) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

std::string describe_process(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return "pid " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace smd::base
