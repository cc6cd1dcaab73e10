#include "output/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/errors.h"

namespace smd::output {

UniqueFd open_output_file(const std::string& path, const std::string& what) {
  const std::string name = what + " " + path;
  // O_NONBLOCK makes opening a FIFO without a reader fail at once (ENXIO)
  // instead of waiting with the stop signals blocked; it is cleared after.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) {
    const int error = errno;
    if (error == ENXIO) {
      throw ConfigError(name + ": a FIFO with no reader; start the reader first");
    }
    throw ConfigError(name + ": cannot open for appending: " + std::strerror(error) +
                      "; check that its directory exists and is writable");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    throw ConfigError(name + ": not a file that lines can be appended to");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw ConfigError(name + ": cannot set up for writing: " + std::strerror(errno));
  }
  return fd;
}

UniqueFd duplicate_standard_output(const std::string& what) {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    throw ConfigError(what + ": standard output is closed or not writable; give a file instead");
  }
  UniqueFd fd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!fd) throw ConfigError(what + ": cannot duplicate standard output: " + std::strerror(errno));
  return fd;
}

UniqueFd duplicate_standard_error() { return UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)); }

StdoutDiversion::StdoutDiversion() {
  std::fflush(stdout);
  saved_ = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));  // -1 if it was closed
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  // A trace printed piece by piece still leaves in whole lines. A stream a
  // console capture has put in the place of stdout (no descriptor) keeps
  // its own buffering, which the capture needs.
  if (::fileno(stdout) == STDOUT_FILENO) std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

StdoutDiversion::~StdoutDiversion() {
  std::fflush(stdout);
  if (saved_) {
    ::dup2(saved_.get(), STDOUT_FILENO);
  } else {
    ::close(STDOUT_FILENO);
  }
}

void ignore_output_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace smd::output
