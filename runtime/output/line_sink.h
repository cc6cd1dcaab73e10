#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// Whole-line output shared by threads: each line goes out in one piece and is
// flushed at once, so a reader (or a crash) never sees half a record.
namespace smd_runtime {

class LineSink {
 public:
  // "" or "-" is standard output; anything else is a file appended to.
  // ConfigError naming the file if it cannot be opened.
  static std::shared_ptr<LineSink> open(const std::string& path);

  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // The line without its newline. A failed write is reported on stderr once
  // per distinct cause and does not stop the caller.
  void write_line(const std::string& line);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const;
  };
  LineSink(std::string name, std::FILE* file, bool owned);

  std::string name_;
  std::unique_ptr<std::FILE, FileCloser> owned_file_;
  std::FILE* file_;
  std::mutex mutex_;
  std::set<int> reported_errors_;
};

}  // namespace smd_runtime
