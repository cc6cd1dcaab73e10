#include "output/line_atomic_stdout.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace smd_runtime {

class LineAtomicStdout::LineBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending() += traits_type::to_char_type(c);
    if (c == '\n') emit_whole_lines();
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize length) override {
    pending().append(text, static_cast<std::size_t>(length));
    emit_whole_lines();
    return length;
  }
  // A flush hands over the lines completed so far; a line still open waits
  // for its end, so a flush in the middle of a line cannot split it.
  int sync() override {
    emit_whole_lines();
    return std::fflush(stdout) == 0 ? 0 : -1;
  }

 private:
  static std::string& pending() {
    thread_local std::string text;
    return text;
  }
  static void emit_whole_lines() {
    std::string& text = pending();
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return;
    std::fwrite(text.data(), 1, end + 1, stdout);
    std::fflush(stdout);
    text.erase(0, end + 1);
  }
};

LineAtomicStdout::LineAtomicStdout()
    : buffer_(std::make_unique<LineBuffer>()), previous_(std::cout.rdbuf(buffer_.get())) {}

LineAtomicStdout::~LineAtomicStdout() {
  std::cout.flush();
  std::cout.rdbuf(previous_);
}

}  // namespace smd_runtime
