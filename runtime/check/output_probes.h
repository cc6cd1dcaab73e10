#pragma once

#include <string>

#include "check/check_namespace.h"

// What `check` can say about the outputs `run` would open, without creating,
// writing or locking any of them: the same conditions `run` refuses at
// start-up, found by looking.
namespace smd::check {

struct OutputVerdict {
  enum class Level { ok, warning, refused };
  Level level = Level::ok;
  std::string text;
};

// --history: an SQLite database we may write, with a writable folder for its
// write-ahead log, or a file the run can create. Whether another host holds
// it is read from `locks_path`; one that cannot be read is a warning.
OutputVerdict probe_history(const std::string& path, const std::string& locks_path = "/proc/locks");

// --records, --device-log: a file appended to, or one the run can create.
// `what` names it in the verdict ("records file").
OutputVerdict probe_output_file(const std::string& path, const std::string& what);

}  // namespace smd::check
