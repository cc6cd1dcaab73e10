#include "output/line_sink.h"

namespace smd_runtime {

std::shared_ptr<LineSink> LineSink::open(const std::string& path,
                                         std::function<void()> on_reader_gone, Options options) {
  if (path.empty() || path == "-") {
    return std::make_shared<LineSink>("standard output", duplicate_standard_output("records"),
                                      options, std::move(on_reader_gone));
  }
  return std::make_shared<LineSink>("records file " + path, open_output_file(path, "records file"),
                                    options, std::move(on_reader_gone));
}

}  // namespace smd_runtime
