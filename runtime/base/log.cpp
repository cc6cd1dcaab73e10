#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace smd_runtime {
namespace {

std::atomic<int> current_level{static_cast<int>(LogLevel::info)};

// Lines are written under one lock so a line longer than a pipe's atomic
// write size still cannot interleave with another diagnostics line.
std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_whole(const std::string& line) {
  std::lock_guard<std::mutex> lock(stderr_mutex());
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

}  // namespace

std::optional<LogLevel> parse_log_level(const std::string& name) {
  if (name == "error") return LogLevel::error;
  if (name == "warn") return LogLevel::warn;
  if (name == "info") return LogLevel::info;
  if (name == "debug") return LogLevel::debug;
  return std::nullopt;
}

void set_log_level(LogLevel level) { current_level.store(static_cast<int>(level)); }

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= current_level.load(); }

bool frame_trace_wanted() { return log_enabled(LogLevel::debug); }

void log(LogLevel level, const std::string& text) {
  if (!log_enabled(level)) return;
  std::string line = text;
  line += '\n';
  write_whole(line);
}

bool log_once(LogLevel level, const std::string& key, const std::string& text) {
  static OnceReporter process_wide;
  return process_wide.report(level, key, text);
}

bool OnceReporter::report(LogLevel level, const std::string& cause, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reported_.insert(cause).second) return false;
  }
  log(level, text);
  return true;
}

void OnceReporter::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  reported_.clear();
}

}  // namespace smd_runtime
