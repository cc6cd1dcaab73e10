#include "output/console_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/console_origin.h"

namespace smd::output {
namespace {

// Console text kept while no writer is attached (start-up prints a few
// lines per device).
constexpr std::size_t kEarlyBytes = 1 << 20;

void write_to_stderr(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

class ConsoleCapture::LineBuffer : public std::streambuf {
 public:
  void attach(std::shared_ptr<LineWriter> writer) {
    MutexLock lock(mutex_);
    writer_ = std::move(writer);
    for (const EarlyLines& early : early_) writer_->write_lines(early.text);
    forget_early();
  }
  void attach(std::shared_ptr<DeviceLog> log) {
    MutexLock lock(mutex_);
    log_ = std::move(log);
    for (const EarlyLines& early : early_)
      log_->write_console(early.origin, early.time_ms, early.text);
    forget_early();
  }
  std::size_t dropped() const {
    MutexLock lock(mutex_);
    return dropped_;
  }
  // What was kept without a writer goes to standard error as it is.
  void release_early_lines() {
    MutexLock lock(mutex_);
    for (const EarlyLines& early : early_) write_to_stderr(early.text);
    forget_early();
  }

  // What C stdio writes to the capture's stream (unbuffered, so on the
  // writing thread, in the call that writes it); `cookie` is the buffer.
  static ssize_t write_c_text(void* cookie, const char* text, std::size_t length) {
    std::string& pending = c_pending();
    pending.append(text, length);
    if (std::find(text, text + length, '\n') != text + length) {
      static_cast<LineBuffer*>(cookie)->hand_over(pending, true);
    }
    return static_cast<ssize_t>(length);
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending() += traits_type::to_char_type(c);
    if (c == '\n') hand_over(pending(), false);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize length) override {
    pending().append(text, static_cast<std::size_t>(length));
    if (std::find(text, text + length, '\n') != text + length) hand_over(pending(), false);
    return length;
  }
  // A flush (std::endl) hands over the lines completed so far; a line still
  // open waits for its end, so a flush in the middle of a line cannot split it.
  int sync() override {
    hand_over(pending(), false);
    return 0;
  }

 private:
  struct EarlyLines {
    std::optional<std::uint32_t> origin;
    std::int64_t time_ms;
    std::string text;
  };

  static std::string& pending() {
    thread_local std::string text;
    return text;
  }
  static std::string& c_pending() {
    thread_local std::string text;
    return text;
  }
  void forget_early() REQUIRES(mutex_) {
    early_.clear();
    early_bytes_ = 0;
  }
  void hand_over(std::string& text, bool from_c_stdio) {
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return;
    const std::string_view lines(text.data(), end + 1);
    const std::optional<std::uint32_t> origin = ConsoleOrigin::current();
    if (from_c_stdio && !origin) {
      write_to_stderr(lines);
    } else {
      MutexLock lock(mutex_);
      if (log_) {
        log_->write_console(origin, now_ms(), lines);
      } else if (writer_) {
        writer_->write_lines(lines);
      } else if (early_bytes_ + lines.size() <= kEarlyBytes) {
        early_.push_back(EarlyLines{origin, now_ms(), std::string(lines)});
        early_bytes_ += lines.size();
      } else {
        dropped_ += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
      }
    }
    text.erase(0, end + 1);
  }

  mutable Mutex mutex_;
  std::shared_ptr<LineWriter> writer_ GUARDED_BY(mutex_);
  std::shared_ptr<DeviceLog> log_ GUARDED_BY(mutex_);
  std::vector<EarlyLines> early_ GUARDED_BY(mutex_);
  std::size_t early_bytes_ GUARDED_BY(mutex_) = 0;
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
};

ConsoleCapture::ConsoleCapture()
    : buffer_(std::make_unique<LineBuffer>()),
      previous_(std::cout.rdbuf(buffer_.get())),
      previous_stdout_(stdout),
      captured_stdout_(nullptr) {
  cookie_io_functions_t functions{};
  functions.write = &LineBuffer::write_c_text;
  captured_stdout_ = fopencookie(buffer_.get(), "w", functions);
  if (captured_stdout_ == nullptr) return;  // C stdio then goes where it went
  // Unbuffered: each piece reaches the capture on the thread that wrote it,
  // so pieces of different threads never share a buffer.
  std::setvbuf(captured_stdout_, nullptr, _IONBF, 0);
  std::fflush(stdout);
  stdout = captured_stdout_;
}

ConsoleCapture::~ConsoleCapture() {
  std::cout.flush();
  std::cout.rdbuf(previous_);
  if (captured_stdout_ != nullptr) {
    stdout = previous_stdout_;
    std::fclose(captured_stdout_);
  }
  buffer_->release_early_lines();
}

void ConsoleCapture::attach(std::shared_ptr<LineWriter> writer) {
  buffer_->attach(std::move(writer));
}

void ConsoleCapture::attach(std::shared_ptr<DeviceLog> log) { buffer_->attach(std::move(log)); }

std::size_t ConsoleCapture::dropped_before_attach() const { return buffer_->dropped(); }

}  // namespace smd::output
