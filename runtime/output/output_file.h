#pragma once

#include <string>

#include "base/unique_fd.h"
#include "output/output_namespace.h"

// Output files for line writers: opened so that start-up never hangs and
// every write either lands or comes back as an error the writer counts.
namespace smd::output {

// Opens `path` for appending, creating a regular file if it is missing.
// Never blocks: a FIFO without a reader is refused (smd-host does not wait
// for a reader to appear; start the reader first). ConfigError naming
// `what` and the path, and what to do, for anything that cannot be written.
UniqueFd open_output_file(const std::string& path, const std::string& what);

// A descriptor of its own for standard output; ConfigError when standard
// output is closed or not open for writing.
UniqueFd duplicate_standard_output(const std::string& what);

// A descriptor of its own for standard error (close-on-exec, above the
// standard three); invalid when standard error is closed, which leaves the
// caller to go on without it.
UniqueFd duplicate_standard_error();

// While alive, descriptor 1 points at standard error: whatever a library
// prints to standard output (libmodbus's frame trace, a plug-in's printf)
// lands next to the diagnostics instead of between the record lines. The
// record writer keeps its own duplicate of the real standard output.
class StdoutDiversion {
 public:
  StdoutDiversion();
  ~StdoutDiversion();
  StdoutDiversion(const StdoutDiversion&) = delete;
  StdoutDiversion& operator=(const StdoutDiversion&) = delete;

 private:
  UniqueFd saved_;
};

// A reader that goes away or a file that reaches its size limit must come
// back as EPIPE or EFBIG from write(2), to be counted and reported, not end
// the process by a signal.
void ignore_output_signals();

}  // namespace smd::output
