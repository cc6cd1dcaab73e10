#pragma once

#include <functional>
#include <memory>
#include <string>

#include "output/line_writer.h"
#include "output/output_namespace.h"
#include "records/published_record.h"

// The record stream: JSON lines to standard output or appended to a file,
// written by a writer thread of their own (see LineWriter), so a slow or
// stalled reader never holds up a bus.
namespace smd::output {

class LineSink : public LineWriter {
 public:
  // "" or "-" is standard output (through a descriptor of its own, so the
  // stream stays open while descriptor 1 is diverted); anything else is a
  // file appended to, created if missing. Never blocks (a FIFO without a
  // reader is refused). ConfigError naming the file if it cannot be used.
  // `on_reader_gone`: see LineWriter.
  static std::shared_ptr<LineSink> open(const std::string& path,
                                        std::function<void()> on_reader_gone = {},
                                        Options options = Options());

  LineSink(std::string name, UniqueFd fd, Options options, std::function<void()> on_reader_gone);

  // The record's line, made on the writer thread: the caller's side is a
  // copy of the bytes and a few numbers into the buffer.
  void write_record(const RecordArrival& record);
};

}  // namespace smd::output
