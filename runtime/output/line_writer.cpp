/*
 * Moves lines from many producer threads to one descriptor through a shared buffer that a single
 * writer thread empties. Producers append to pending_ under mutex_; run swaps the buffer out,
 * renders any entries and writes the batch with the lock released, so a slow output does not hold
 * producers up. handed_ and finished_ measure progress for flush, while counts_ records what
 * became of the lines. close raises stopping_ and waits for closed_; if the time runs out it
 * raises abandon_, which makes write_chunk count the rest as failed.
 */
#include "output/line_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output/output_file.h"

namespace smd::output {
namespace {

// How long the writer waits for a pipe to take more before it looks again
// whether it is asked to give up.
constexpr int kWritablePollMs = 100;

// Counts newlines, so a tail without one adds nothing: "a\nb\nc" is two lines.
std::uint64_t count_lines(const char* data, std::size_t size) {
  return static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
}

// An entry in the buffer: this byte, which no line of text starts with,
// then the entry's size, then the entry.
constexpr char kEntryMark = '\0';
using EntrySize = std::uint32_t;

}  // namespace

LineWriter::LineWriter(std::string name, UniqueFd fd, Options options,
                       std::function<void()> on_reader_gone)
    : LineWriter(std::move(name), std::move(fd), options, std::move(on_reader_gone), nullptr) {}

LineWriter::LineWriter(std::string name, UniqueFd fd, Options options,
                       std::function<void()> on_reader_gone,
                       std::unique_ptr<EntryRenderer> renderer)
    : name_(std::move(name)),
      fd_(std::move(fd)),
      options_(options),
      on_reader_gone_(std::move(on_reader_gone)),
      renderer_(std::move(renderer)) {
  struct stat info {};
  regular_file_ = ::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode);
  // A regular file needs no small chunks because write_chunk can cut a short write back. Any other
  // output gets at most PIPE_BUF bytes at a time.
  chunk_limit_ = regular_file_ ? options_.buffer_bytes : static_cast<std::size_t>(PIPE_BUF);
  pending_.reserve(std::min<std::size_t>(options_.buffer_bytes, 64 * 1024));
  // Started last, because run and the methods it calls read regular_file_ and chunk_limit_ without
  // the lock.
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() { close(std::chrono::seconds(5)); }

void LineWriter::write_line(std::string_view line) {
  bool first_overflow = false;
  {
    MutexLock lock(mutex_);
    if (closed_ || reader_gone_.load()) {
      ++counts_.dropped;
      return;
    }
    // The extra 1 is the newline. A line that does not fit is dropped whole, never shortened; a
    // shorter one may still fit after it.
    if (pending_.size() + line.size() + 1 > options_.buffer_bytes) {
      first_overflow = counts_.dropped++ == 0;
    } else {
      pending_.append(line.data(), line.size());
      pending_ += '\n';
      ++handed_;
      ++pending_count_;
      if (pending_.size() >= options_.buffer_bytes / 2) wake_.notify_one();
      return;
    }
  }
  // Logged after the lock is released, so other producers and the writer do not wait for the log.
  if (first_overflow) {
    log(LogLevel::error, name_ + ": output too slow, lines are being dropped (counted)");
  }
}

void LineWriter::write_lines(std::string_view text) {
  const std::uint64_t lines = count_lines(text.data(), text.size());
  // Text without a newline holds no whole line: it is neither buffered nor counted.
  if (lines == 0) return;
  bool first_overflow = false;
  {
    MutexLock lock(mutex_);
    if (closed_ || reader_gone_.load()) {
      counts_.dropped += lines;
      return;
    }
    if (pending_.size() + text.size() > options_.buffer_bytes) {
      first_overflow = counts_.dropped == 0;
      counts_.dropped += lines;
    } else {
      pending_.append(text.data(), text.size());
      handed_ += lines;
      pending_count_ += lines;
      if (pending_.size() >= options_.buffer_bytes / 2) wake_.notify_one();
      return;
    }
  }
  if (first_overflow) {
    log(LogLevel::error, name_ + ": output too slow, lines are being dropped (counted)");
  }
}

void LineWriter::write_entry(std::string_view head, std::string_view body, std::uint64_t lines) {
  const auto size = static_cast<EntrySize>(head.size() + body.size());
  bool first_overflow = false;
  {
    MutexLock lock(mutex_);
    if (closed_ || reader_gone_.load()) {
      counts_.dropped += lines;
      return;
    }
    // Mark, size field and contents must fit together: with a 4-byte size, a 100-byte entry needs
    // 105 bytes. A partly stored entry would make render_batch lose its place in the buffer.
    if (pending_.size() + 1 + sizeof size + size > options_.buffer_bytes) {
      first_overflow = counts_.dropped == 0;
      counts_.dropped += lines;
    } else {
      pending_ += kEntryMark;
      pending_.append(reinterpret_cast<const char*>(&size), sizeof size);
      pending_.append(head.data(), head.size());
      pending_.append(body.data(), body.size());
      ++handed_;
      ++pending_count_;
      pending_entries_ = true;
      if (pending_.size() >= options_.buffer_bytes / 2) wake_.notify_one();
      return;
    }
  }
  if (first_overflow) {
    log(LogLevel::error, name_ + ": output too slow, lines are being dropped (counted)");
  }
}

bool LineWriter::flush(std::chrono::milliseconds bound) {
  MutexLock lock(mutex_);
  // The target is fixed here, so lines that other threads add during the wait do not prolong it.
  // No wake-up is sent; the writer takes the buffer at its next batch interval or once it is half
  // full.
  const std::uint64_t target = handed_;
  return lock.wait_for(drained_, bound, [&]() REQUIRES(mutex_) { return finished_ >= target; });
}

void LineWriter::close(std::chrono::milliseconds bound) {
  {
    MutexLock lock(mutex_);
    // A second call, such as the destructor's after an explicit close, finds the thread already
    // joined and returns.
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
    if (!lock.wait_for(drained_, bound, [&]() REQUIRES(mutex_) { return closed_; }))
      abandon_.store(true);
  }
  thread_.join();
}

LineWriter::Counts LineWriter::counts() const {
  MutexLock lock(mutex_);
  return counts_;
}

std::string LineWriter::loss_summary() const {
  MutexLock lock(mutex_);
  // With 95 written, 2 failed and 3 dropped the text reads "5 of 100 lines not written (3
  // dropped)". Lines still in the buffer are in neither number.
  if (counts_.lost() == 0) return "";
  std::string text = name_ + ": " + std::to_string(counts_.lost()) + " of " +
                     std::to_string(counts_.written + counts_.lost()) + " lines not written";
  if (counts_.dropped > 0) text += " (" + std::to_string(counts_.dropped) + " dropped)";
  if (!last_error_.empty()) text += "; last cause: " + last_error_;
  return text;
}

void LineWriter::run() {
  std::string batch;
  std::string rendered;
  MutexLock lock(mutex_);
  for (;;) {
    lock.wait_for(wake_, options_.batch_interval, [&]() REQUIRES(mutex_) {
      return stopping_ || pending_.size() >= options_.buffer_bytes / 2;
    });
    if (pending_.empty()) {
      // The loop ends only when it finds the buffer empty, so a stop request still lets lines
      // accepted earlier go out first.
      if (stopping_) break;
      continue;
    }
    // The swap leaves producers an empty buffer while this batch is written, so up to two buffers'
    // worth can be held at once. The count and the entry flag belong to the batch and are taken
    // under the same lock.
    batch.swap(pending_);
    const std::uint64_t handed = pending_count_;
    const bool entries = pending_entries_;
    pending_count_ = 0;
    pending_entries_ = false;
    lock.unlock();
    if (entries && renderer_) {
      render_batch(batch, rendered);
      write_batch(rendered);
      rendered.clear();
    } else {
      write_batch(batch);
    }
    batch.clear();
    lock.lock();
    // Added only after the write, since flush relies on finished_ meaning written, failed or
    // rendered into nothing.
    finished_ += handed;
    drained_.notify_all();
  }
  if (renderer_ && !abandon_.load()) {
    lock.unlock();
    renderer_->finish(rendered);
    write_batch(rendered);
    lock.lock();
  }
  closed_ = true;
  drained_.notify_all();
}

void LineWriter::render_batch(const std::string& entries, std::string& out) {
  std::size_t at = 0;
  while (at < entries.size()) {
    if (entries[at] == kEntryMark) {
      EntrySize size = 0;
      // Copied out rather than read through a pointer, because an entry can start at any byte and
      // its size may be misaligned. For a 10-byte entry at 0 and a 4-byte size, the contents begin
      // at 5 and the next item at 15.
      std::memcpy(&size, entries.data() + at + 1, sizeof size);
      const std::size_t begin = at + 1 + sizeof size;
      renderer_->render(std::string_view(entries).substr(begin, size), out);
      at = begin + size;
      continue;
    }
    const std::size_t newline = entries.find('\n', at);
    const std::size_t end = newline == std::string::npos ? entries.size() : newline + 1;
    out.append(entries, at, end - at);
    at = end;
  }
}

void LineWriter::write_batch(const std::string& batch) {
  if (regular_file_) {
    write_chunk(batch.data(), batch.size());
    return;
  }
  std::size_t start = 0;
  while (start < batch.size()) {
    std::size_t end = start;
    while (end < batch.size()) {
      // A byte search in a buffer, not a C string: no terminator is meant.
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
      const void* newline = std::memchr(batch.data() + end, '\n', batch.size() - end);
      const std::size_t line_end =
          newline ? static_cast<const char*>(newline) - batch.data() + 1 : batch.size();
      // Lines are added while the chunk stays within the limit: with 4096, lines of 3000, 1000 and
      // 200 bytes give chunks of 4000 and 200. A single line over the limit still goes out, as a
      // chunk of its own, because end equals start then.
      if (end > start && line_end - start > chunk_limit_) break;
      end = line_end;
    }
    write_chunk(batch.data() + start, end - start);
    start = end;
  }
}

bool LineWriter::wait_writable() {
  pollfd ready{fd_.get(), POLLOUT, 0};
  // An error or hang-up also makes poll return above zero, so the write that follows picks up the
  // actual error. A timeout or an interrupted poll returns false, and write_chunk looks at its
  // flags again.
  return ::poll(&ready, 1, kWritablePollMs) > 0;
}

void LineWriter::write_chunk(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (reader_gone_.load())
      return fail_lines(data + done, size - done, "closed by its reader", false);
    if (abandon_.load())
      return fail_lines(data + done, size - done, "still pending at shutdown", false);
    if (!regular_file_ && !wait_writable()) continue;
    const ssize_t n = ::write(fd_.get(), data + done, size - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      const int error = n == 0 ? EIO : errno;
      if (error == EPIPE || error == ECONNRESET) {
        reader_gone_.store(true);
        log(LogLevel::error, name_ + ": closed by its reader");
        // Runs on the writer thread without the lock held. The callback must not call close, which
        // would try to join the thread it is running on.
        if (on_reader_gone_) on_reader_gone_();
        return fail_lines(data + done, size - done, "closed by its reader", false);
      }
      return fail_lines(data + done, size - done, std::strerror(error), true);
    }
    std::size_t wrote = static_cast<std::size_t>(n);
    if (regular_file_ && wrote < size - done) {
      // A short write on a file means no room: keep the whole lines and cut
      // the part of the next one back off, so no line is ever glued to a
      // later one. Descriptors opened with O_APPEND end at our write.
      const char* begin = data + done;
      // If 4 of the 6 bytes "ab\ncd\n" were written, whole becomes 3 and the file is cut by 1
      // byte. One line counts as written and the loop tries "cd\n" again; if nothing whole fits
      // then, the rest fails.
      std::size_t whole = wrote;
      while (whole > 0 && begin[whole - 1] != '\n') --whole;
      const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(fd_.get(), end - static_cast<off_t>(wrote - whole)) != 0) {
        reporter_.report(
            LogLevel::error, "truncate",
            name_ + ": cannot cut a partly written line back off: " + std::strerror(errno));
      }
      wrote = whole;
      if (wrote == 0) {
        return fail_lines(data + done, size - done,
                          "no room for a whole line (disk full or file size limit)", true);
      }
    }
    const std::uint64_t lines = count_lines(data + done, wrote);
    done += wrote;
    MutexLock lock(mutex_);
    counts_.written += lines;
  }
}

// The caller passes only the unwritten rest, so lines already counted as written are not counted
// twice. `report` is false where the cause was logged already or is just the shutdown.
void LineWriter::fail_lines(const char* data, std::size_t size, const std::string& cause,
                            bool report) {
  const std::uint64_t lines = count_lines(data, size);
  {
    MutexLock lock(mutex_);
    counts_.failed += lines;
    last_error_ = cause;
  }
  if (report) {
    reporter_.report(LogLevel::error, cause,
                     name_ + ": cannot write lines: " + cause + " (counted; writing goes on)");
  }
}

std::shared_ptr<LineWriter> standard_error_writer() {
  UniqueFd err = duplicate_standard_error();
  if (!err) return nullptr;
  return std::make_shared<LineWriter>("standard error", std::move(err));
}

}  // namespace smd::output
