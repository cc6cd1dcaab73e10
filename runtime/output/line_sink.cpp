#include "output/line_sink.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/errors.h"

namespace smd_runtime {

void LineSink::FileCloser::operator()(std::FILE* file) const { std::fclose(file); }

LineSink::LineSink(std::string name, std::FILE* file, bool owned)
    : name_(std::move(name)), owned_file_(owned ? file : nullptr), file_(file) {}

std::shared_ptr<LineSink> LineSink::open(const std::string& path) {
  if (path.empty() || path == "-") {
    return std::shared_ptr<LineSink>(new LineSink("standard output", stdout, false));
  }
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    const int error = errno;
    throw ConfigError("output file " + path + ": cannot open for appending: " +
                      std::strerror(error) + "; check that its directory exists and is writable");
  }
  return std::shared_ptr<LineSink>(new LineSink("output file " + path, file, true));
}

void LineSink::write_line(const std::string& line) {
  std::string whole = line;
  whole += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  // Standard output is shared with the plug-in's own lines (std::cout, synced
  // with stdio): one fwrite under the stream's lock keeps our line whole.
  errno = 0;
  const bool written = std::fwrite(whole.data(), 1, whole.size(), file_) == whole.size() &&
                       std::fflush(file_) == 0;
  if (written) return;
  const int error = errno;
  std::clearerr(file_);
  if (reported_errors_.insert(error).second) {
    std::cerr << name_ << ": cannot write record line: "
              << (error ? std::strerror(error) : "short write") << std::endl;
  }
}

}  // namespace smd_runtime
