#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

#include "output/device_log.h"
#include "output/line_writer.h"
#include "output/output_namespace.h"

// While alive, the devices' console text leaves standard output, which
// carries only record lines, and goes as whole lines to a LineWriter
// (standard error) or a DeviceLog (the --device-log file). Devices write
// with std::cout ("InitSetting 8 b_mode_:1", "rvSize is 0") and with C stdio
// ("SPModbus get error", with puts): both are taken, C stdio by putting a
// stream of the capture's own in the place of `stdout`. Devices write a line
// in several pieces from every bus thread at once: each thread collects its
// own pieces and hands over whole lines only, with no system call of its own.
//
// Each line belongs to the device whose operation runs on the thread
// (ConsoleOrigin). What C stdio gets outside any device's operation is a
// library's (libmodbus's frame trace): it goes to standard error as it is,
// as whole lines.
//
// Until a writer is attached, lines are kept (up to a bound, then counted
// as dropped), so the text a device prints while it is being configured
// reaches the device log opened afterwards; a capture that ends without a
// writer puts what it kept on standard error.
namespace smd::output {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Lines as the devices wrote them.
  void attach(std::shared_ptr<LineWriter> writer);
  // Lines with their time and device, repeats counted.
  void attach(std::shared_ptr<DeviceLog> log);
  // Lines the capture itself dropped before a writer was attached.
  std::size_t dropped_before_attach() const;

 private:
  class LineBuffer;
  std::unique_ptr<LineBuffer> buffer_;
  std::streambuf* previous_;
  std::FILE* previous_stdout_;
  std::FILE* captured_stdout_;
};

}  // namespace smd::output
