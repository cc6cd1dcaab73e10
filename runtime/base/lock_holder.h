#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Who holds a file locked, as the kernel lists it in /proc/locks: for the
// message a process refused a lock gets.
namespace smd::base {

// The pid of a process holding an flock() lock on the file at `path`
// (symbolic links followed), nullopt when none is listed or the file
// cannot be looked at.
std::optional<pid_t> flock_holder(const std::string& path);

// "pid 1234 (smd-host)", or "pid 1234" when its name cannot be read.
std::string describe_process(pid_t pid);

}  // namespace smd::base
