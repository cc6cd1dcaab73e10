#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/annotated_mutex.h"
#include "base/log.h"
#include "output/output_file.h"
#include "output/output_namespace.h"

// Whole lines from many threads to one file descriptor, written by one
// thread of its own. Producers only append to a bounded buffer under a lock:
// no system call on their side, not even a wake-up, because the writer
// collects what has arrived every batch interval (or sooner once the buffer
// is half full) and writes it in as few write(2) calls as the output allows.
//
// A line is never left half written where that can be undone: on a regular
// file a short write (full disk, file size limit) is cut back to the last
// whole line; on a pipe or terminal a batch is cut into whole lines of at
// most PIPE_BUF bytes, which the kernel writes in one piece. Lines that do
// not get out (write error, a full buffer, a reader that went away) are
// counted, and each cause is reported once.
namespace smd::output {

// Some producers hand over an entry (a record's bytes, a console line with
// where it came from) instead of a finished line, so that the text is made
// here, on the writer thread, and not on theirs. A renderer turns each such
// entry into its lines.
class EntryRenderer {
 public:
  virtual ~EntryRenderer() = default;
  // Appends the lines for one entry, each ending in '\n' (none is fine).
  virtual void render(std::string_view entry, std::string& out) = 0;
  // Once, when the writer closes: lines still owed (counts kept back).
  virtual void finish(std::string& /*out*/) {}
};

struct LineWriterOptions {
  std::size_t buffer_bytes = 4 << 20;
  std::chrono::milliseconds batch_interval{25};
};

class LineWriter {
 public:
  using Options = LineWriterOptions;
  struct Counts {
    std::uint64_t written = 0;
    std::uint64_t failed = 0;   // a write error, or still unwritten when closed
    std::uint64_t dropped = 0;  // the buffer was full, or the reader had gone
    std::uint64_t lost() const { return failed + dropped; }
  };

  // `name` ("records file x.jsonl", "standard error") starts its messages.
  // `on_reader_gone` runs once, on the writer thread, when the reader of a
  // pipe or socket closes its end (EPIPE).
  LineWriter(std::string name, UniqueFd fd, Options options = Options(),
             std::function<void()> on_reader_gone = {});
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // `line` without its newline.
  void write_line(std::string_view line);
  // Text made of whole lines, each ending in '\n'.
  void write_lines(std::string_view text);

  // Waits up to `bound` until everything handed over so far is written (or
  // has failed, or was rendered into no line); false if the bound passed first.
  bool flush(std::chrono::milliseconds bound);
  // Writes what is pending for up to `bound`, then stops the thread; what
  // is still unwritten is counted as failed. Later lines are dropped.
  void close(std::chrono::milliseconds bound);

  Counts counts() const;
  bool reader_gone() const { return reader_gone_.load(); }
  const std::string& name() const { return name_; }
  // "N lines not written (...)" for a summary, empty when none was lost.
  std::string loss_summary() const;

 protected:
  // A writer whose producers may hand over entries (write_entry), each made
  // into lines by `renderer` on the writer thread.
  LineWriter(std::string name, UniqueFd fd, Options options, std::function<void()> on_reader_gone,
             std::unique_ptr<EntryRenderer> renderer);
  // One entry: `head` then `body`, as the renderer reads them back; it
  // stands for `lines` lines when dropped. (Lines of text handed to such a
  // writer never start with a NUL byte, which marks an entry.)
  void write_entry(std::string_view head, std::string_view body, std::uint64_t lines = 1);

 private:
  void run();
  void render_batch(const std::string& entries, std::string& out);
  void write_batch(const std::string& batch);
  void write_chunk(const char* data, std::size_t size);
  void fail_lines(const char* data, std::size_t size, const std::string& cause, bool report);
  bool wait_writable();

  const std::string name_;
  const UniqueFd fd_;
  const Options options_;
  const std::function<void()> on_reader_gone_;
  const std::unique_ptr<EntryRenderer> renderer_;
  bool regular_file_ = false;
  std::size_t chunk_limit_ = 0;

  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::string pending_ GUARDED_BY(mutex_);
  std::uint64_t pending_count_ GUARDED_BY(mutex_) = 0;  // lines and entries in pending_
  bool pending_entries_ GUARDED_BY(mutex_) = false;     // pending_ holds entries, not only lines
  std::uint64_t handed_ GUARDED_BY(mutex_) = 0;    // lines and entries accepted into the buffer
  std::uint64_t finished_ GUARDED_BY(mutex_) = 0;  // of those, written or failed
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  Counts counts_ GUARDED_BY(mutex_);
  std::string last_error_ GUARDED_BY(mutex_);
  std::atomic<bool> abandon_{false};
  std::atomic<bool> reader_gone_{false};
  OnceReporter reporter_;
  std::thread thread_;
};

// Whole lines to a duplicate of standard error, which stays the same stream
// when descriptor 2 is pointed elsewhere later; nullptr when standard error
// is closed.
std::shared_ptr<LineWriter> standard_error_writer();

}  // namespace smd::output
