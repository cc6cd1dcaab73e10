/*
 * Keeps a duplicate of the original standard output in a FILE and points descriptor 1 at
 * /dev/null; the duplicate must come first, as dup2 drops the old target. FileBuffer holds no
 * characters itself: it passes the ostream's text to stdio, which the destructor flushes and
 * closes. Descriptor 1 is not put back.
 */
#include "bench/report_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bench {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::unique_ptr<ReportStream> ReportStream::divert_stdout() {
  // Text still buffered in stdout would otherwise be written after the switch and end up in
  // /dev/null.
  std::fflush(stdout);
  const int original = dup(STDOUT_FILENO);
  if (original < 0) fail("benchmark report: dup of standard output");
  std::FILE* file = fdopen(original, "w");
  if (file == nullptr) {
    close(original);
    fail("benchmark report: fdopen of standard output");
  }
  // From here the report owns the FILE, so a throw below closes it.
  std::unique_ptr<ReportStream> report(new ReportStream(file));

  const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device < 0) fail("benchmark report: open /dev/null");
  const bool moved = dup2(null_device, STDOUT_FILENO) >= 0;
  close(null_device);
  if (!moved) fail("benchmark report: dup2 /dev/null onto standard output");
  return report;
}

ReportStream::ReportStream(std::FILE* file) : file_(file), buffer_(file), stream_(&buffer_) {}

ReportStream::~ReportStream() {
  stream_.flush();
  std::fclose(file_);
}

ReportStream::FileBuffer::int_type ReportStream::FileBuffer::overflow(int_type ch) {
  // With eof there is no character to write, and any value but eof reports success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  return std::fputc(ch, file_) == EOF ? traits_type::eof() : ch;
}

std::streamsize ReportStream::FileBuffer::xsputn(const char* text, std::streamsize count) {
  return static_cast<std::streamsize>(std::fwrite(text, 1, static_cast<std::size_t>(count), file_));
}

int ReportStream::FileBuffer::sync() { return std::fflush(file_) == 0 ? 0 : -1; }

}  // namespace bench
