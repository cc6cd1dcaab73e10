/*
 * Queues record arrivals in packed form and makes their JSON lines on the writer thread.
 * write_record packs a record into one entry for LineWriter::write_entry; RecordLines later
 * unpacks and decodes it, then appends the JSON and a newline. pack_arrival and unpack_arrival
 * must therefore agree on the layout.
 */
#include "output/line_sink.h"

namespace smd::output {
namespace {

class RecordLines : public EntryRenderer {
 public:
  void render(std::string_view entry, std::string& out) override {
    const std::optional<RecordArrival> record = unpack_arrival(entry);
    // An entry that does not unpack yields no line, yet the writer still counts it as finished, so
    // flush does not wait for it.
    if (!record) return;
    out += decode_arrival(*record).json();
    out += '\n';
  }
};

}  // namespace

LineSink::LineSink(std::string name, UniqueFd fd, Options options,
                   std::function<void()> on_reader_gone)
    : LineWriter(std::move(name), std::move(fd), options, std::move(on_reader_gone),
                 std::make_unique<RecordLines>()) {}

void LineSink::write_record(const RecordArrival& record) {
  // The few numbers before the bytes; a thread's own buffer keeps its size,
  // so handing over allocates nothing once it has grown.
  thread_local std::string packed;
  packed.clear();
  pack_arrival(record, packed);
  write_entry(packed, {});
}

std::shared_ptr<LineSink> LineSink::open(const std::string& path,
                                         std::function<void()> on_reader_gone, Options options) {
  if (path.empty() || path == "-") {
    return std::make_shared<LineSink>("standard output", duplicate_standard_output("records"),
                                      options, std::move(on_reader_gone));
  }
  return std::make_shared<LineSink>("records file " + path, open_output_file(path, "records file"),
                                    options, std::move(on_reader_gone));
}

}  // namespace smd::output
