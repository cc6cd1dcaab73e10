#pragma once

#include <cstdio>
#include <memory>
#include <ostream>
#include <streambuf>

// Devices write a diagnostic line to standard output in every round. The
// benchmarks keep the report on the original standard output and send
// everything else written to it to /dev/null, so a device still pays for its
// lines (formatting, flush, write) without mixing them into the report.
namespace bench {

class ReportStream {
 public:
  // Moves the process's standard output to /dev/null; stream() writes where
  // it went before. Throws std::system_error when a descriptor cannot be had.
  static std::unique_ptr<ReportStream> divert_stdout();
  ~ReportStream();
  ReportStream(const ReportStream&) = delete;
  ReportStream& operator=(const ReportStream&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  class FileBuffer : public std::streambuf {
   public:
    explicit FileBuffer(std::FILE* file) : file_(file) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

   private:
    std::FILE* file_;
  };

  explicit ReportStream(std::FILE* file);

  std::FILE* file_;
  FileBuffer buffer_;
  std::ostream stream_;
};

}  // namespace bench
