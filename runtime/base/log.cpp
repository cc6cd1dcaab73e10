#include "base/log.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace smd::base {
namespace {

std::atomic<int> current_level{static_cast<int>(LogLevel::info)};

// Lines are written under one lock so a line longer than a pipe's atomic
// write size still cannot interleave with another diagnostics line.
Mutex& stderr_mutex() {
  static Mutex mutex;
  return mutex;
}

void write_whole(const std::string& line) {
  MutexLock lock(stderr_mutex());
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it
// connected to the journal; stderr is that stream only when they match (a
// child whose stderr was redirected inherits the variable all the same).
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  return ::fstat(STDERR_FILENO, &info) == 0 &&
         static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::warn:
      return "warn";
    case LogLevel::notice:
      return "notice";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
  }
  return "info";
}

const char* journal_priority(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return SD_ERR;
    case LogLevel::warn:
      return SD_WARNING;
    case LogLevel::notice:
      return SD_NOTICE;
    case LogLevel::info:
      return SD_INFO;
    case LogLevel::debug:
      return SD_DEBUG;
  }
  return SD_INFO;
}

// "2026-12-18T16:00:58.123+01:00": local time with milliseconds and the
// offset, as the host's own times in the record stream.
std::string local_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
  char offset[8];
  std::strftime(offset, sizeof(offset), "%z", &local);  // "+0100"
  std::snprintf(stamp + n, sizeof(stamp) - n, ".%03d%.3s:%.2s", static_cast<int>(millis), offset,
                offset + 3);
  return stamp;
}

void write_line(LogLevel level, const std::string& text) {
  std::string line = diagnostic_line_head(level, std::nullopt);
  line += text;
  line += '\n';
  write_whole(line);
}

}  // namespace

std::string diagnostic_line_head(LogLevel level, const std::optional<std::string>& local_time) {
  // The journal stamps each line itself and reads its priority from "<N>".
  static const bool journal = stderr_is_journal();
  if (journal) return journal_priority(level);
  return (local_time ? *local_time : local_time_now()) + " " + level_word(level) + " ";
}

const char* log_level_word(LogLevel level) { return level_word(level); }

std::optional<LogLevel> parse_log_level(const std::string& name) {
  if (name == "error") return LogLevel::error;
  if (name == "warn") return LogLevel::warn;
  if (name == "notice") return LogLevel::notice;
  if (name == "info") return LogLevel::info;
  if (name == "debug") return LogLevel::debug;
  return std::nullopt;
}

void set_log_level(LogLevel level) { current_level.store(static_cast<int>(level)); }

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= current_level.load(); }

bool frame_trace_wanted() { return log_enabled(LogLevel::debug); }

namespace {
std::atomic<std::uint64_t> g_warnings{0};
}  // namespace

std::uint64_t warnings_logged() { return g_warnings.load(std::memory_order_relaxed); }

void log(LogLevel level, const std::string& text) {
  if (level == LogLevel::warn) g_warnings.fetch_add(1, std::memory_order_relaxed);
  if (!log_enabled(level)) return;
  write_line(level, text);
}

void announce(const std::string& text) { write_line(LogLevel::info, text); }

bool log_once(LogLevel level, const std::string& key, const std::string& text) {
  static OnceReporter process_wide;
  return process_wide.report(level, key, text);
}

bool OnceReporter::report(LogLevel level, const std::string& cause, const std::string& text) {
  {
    MutexLock lock(mutex_);
    if (!reported_.insert(cause).second) return false;
  }
  log(level, text);
  return true;
}

void OnceReporter::forget() {
  MutexLock lock(mutex_);
  reported_.clear();
}

}  // namespace smd::base
