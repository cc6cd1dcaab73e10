#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/annotated_mutex.h"

// The runtime's one diagnostics entry. Every message is one whole line on
// standard error, written with one system call, so lines from bus threads,
// the history writer and start-up never mix. Messages below the chosen level
// are dropped before they are formatted into a line.
//
// Every line carries its level, so that a reader can filter by it: when
// standard error is systemd's journal (JOURNAL_STREAM names it) as the
// journal's priority prefix ("<3>" error, "<4>" warn, "<5>" notice, "<6>"
// info, "<7>" debug), which `journalctl -p warning` reads; otherwise as the local time
// and the level's word: "2026-12-18T16:00:58.123+01:00 warn device 7: ...".
namespace smd::base {

// notice: a normal but significant event an operator reads in the journal
// (a device back online, a summary of intermittent faults); info: what a run
// does, round by round.
enum class LogLevel { error, warn, notice, info, debug };

// "error", "warn", "notice", "info", "debug"; nullopt for anything else.
std::optional<LogLevel> parse_log_level(const std::string& name);

// "error", "warn", "notice", "info", "debug".
const char* log_level_word(LogLevel level);

// Process-wide; info until set. debug also asks the buses for libmodbus's
// frame trace (see frame_trace_wanted).
void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
bool frame_trace_wanted();

// Thread-safe. A failed write (standard error closed) is not reported: there
// is nowhere left to report it.
void log(LogLevel level, const std::string& text);

// Warnings logged so far by this process, those below the level included:
// `check --strict` fails on any.
std::uint64_t warnings_logged();

// What a diagnostic line starts with: the journal's priority prefix, or the
// local time (`local_time`, else now) and the level's word and a space. For
// writers of their own that put lines on standard error.
std::string diagnostic_line_head(LogLevel level, const std::optional<std::string>& local_time);

// A line the user asked for (the address a server listens on), shown at
// every level, with the info priority.
void announce(const std::string& text);

// Logs `text` only the first time `key` is seen in this process; true when
// it was logged (or would have been, below the level).
bool log_once(LogLevel level, const std::string& key, const std::string& text);

// "Once per distinct cause" for one owner (a file, a database, a bus): a
// failure that repeats every round is reported when it first happens and
// again only after forget(), typically once the cause has cleared.
class OnceReporter {
 public:
  bool report(LogLevel level, const std::string& cause, const std::string& text);
  void forget();

 private:
  Mutex mutex_;
  std::set<std::string> reported_ GUARDED_BY(mutex_);
};

}  // namespace smd::base
