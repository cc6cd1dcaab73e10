#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

#include "output/line_writer.h"

// While alive, what is written to std::cout (the devices' console text:
// "InitSetting 8 b_mode_:1", "rvSize is 0") leaves standard output, which
// carries only record lines, and goes as whole lines to a LineWriter
// (standard error or the --device-log file). Devices write a line in several
// pieces from every bus thread at once: each thread collects its own pieces
// and hands over whole lines only, with no system call of its own.
//
// Until a writer is attached, lines are kept (up to a bound, then counted
// as dropped), so the text a device prints while it is being configured
// reaches the device log opened afterwards; a capture that ends without a
// writer puts what it kept on standard error.
namespace smd_runtime {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  void attach(std::shared_ptr<LineWriter> writer);
  // Lines the capture itself dropped before a writer was attached.
  std::size_t dropped_before_attach() const;

 private:
  class LineBuffer;
  std::unique_ptr<LineBuffer> buffer_;
  std::streambuf* previous_;
};

}  // namespace smd_runtime
