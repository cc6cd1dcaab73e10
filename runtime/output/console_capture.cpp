#include "output/console_capture.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace smd_runtime {
namespace {

// Console text kept while no writer is attached (start-up prints a few
// lines per device).
constexpr std::size_t kEarlyBytes = 1 << 20;

}  // namespace

class ConsoleCapture::LineBuffer : public std::streambuf {
 public:
  void attach(std::shared_ptr<LineWriter> writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ = std::move(writer);
    if (!early_.empty()) writer_->write_lines(early_);
    early_.clear();
  }
  std::size_t dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  // What was kept without a writer goes to standard error as it is.
  void release_early_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t done = 0;
    while (done < early_.size()) {
      const ssize_t n = ::write(STDERR_FILENO, early_.data() + done, early_.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    early_.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending() += traits_type::to_char_type(c);
    if (c == '\n') hand_over_whole_lines();
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize length) override {
    pending().append(text, static_cast<std::size_t>(length));
    if (std::find(text, text + length, '\n') != text + length) hand_over_whole_lines();
    return length;
  }
  // A flush (std::endl) hands over the lines completed so far; a line still
  // open waits for its end, so a flush in the middle of a line cannot split it.
  int sync() override {
    hand_over_whole_lines();
    return 0;
  }

 private:
  static std::string& pending() {
    thread_local std::string text;
    return text;
  }
  void hand_over_whole_lines() {
    std::string& text = pending();
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return;
    const std::string_view lines(text.data(), end + 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (writer_) {
        writer_->write_lines(lines);
      } else if (early_.size() + lines.size() <= kEarlyBytes) {
        early_.append(lines);
      } else {
        dropped_ += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
      }
    }
    text.erase(0, end + 1);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<LineWriter> writer_;
  std::string early_;
  std::size_t dropped_ = 0;
};

ConsoleCapture::ConsoleCapture()
    : buffer_(std::make_unique<LineBuffer>()), previous_(std::cout.rdbuf(buffer_.get())) {}

ConsoleCapture::~ConsoleCapture() {
  std::cout.flush();
  std::cout.rdbuf(previous_);
  buffer_->release_early_lines();
}

void ConsoleCapture::attach(std::shared_ptr<LineWriter> writer) {
  buffer_->attach(std::move(writer));
}

std::size_t ConsoleCapture::dropped_before_attach() const { return buffer_->dropped(); }

}  // namespace smd_runtime
