#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/stop_source.h"
#include "store/history_store.h"

// Saving records off the bus threads: save() only queues the record; one
// writer thread commits what has queued up in one transaction at a time
// (group commit: the records that arrive while a commit is on its way to
// the disk go together in the next one), so a database locked by another
// process, a slow disk or a checkpoint holds up this thread, never a bus. While the database is
// locked the queue keeps the records and the writer tries again until the
// lock is released: no record is lost to a lock that ends. A full queue
// drops new records, counted and reported.
namespace smd_runtime {

struct HistoryWriterOptions {
  std::size_t queue_records = 100000;  // about 20 MB of QV520 records
  std::size_t batch_records = 1000;
  int busy_wait_ms = 100;  // one attempt's wait for another connection's lock
};

class HistoryWriter {
 public:
  using Options = HistoryWriterOptions;
  struct Counts {
    std::uint64_t saved = 0;
    std::uint64_t failed = 0;   // the database refused them (full disk, I/O error ...)
    std::uint64_t dropped = 0;  // the queue was full
    std::uint64_t unsaved = 0;  // still queued when the writer had to stop
    std::uint64_t lost() const { return failed + dropped + unsaved; }
  };

  explicit HistoryWriter(std::shared_ptr<HistoryStore> store, Options options = Options());
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Thread-safe, never blocks on the database and never throws; false when
  // the record was dropped (queue full or writer closed).
  bool save(std::uint32_t data_id, int record_type, const std::string& time,
            const unsigned char* data, std::size_t length);

  // Waits up to `bound` until every record queued so far is saved or has
  // failed; false if the bound passed first.
  bool flush(std::chrono::milliseconds bound);
  // Saves what is queued for up to `bound` (a lock that does not end in
  // time leaves the rest unsaved, counted and reported), then stops.
  void close(std::chrono::milliseconds bound);

  Counts counts() const;
  std::size_t queued() const;
  const std::shared_ptr<HistoryStore>& store() const { return store_; }
  // "history database x: N of M records not saved (...)", empty when none was lost.
  std::string loss_summary() const;

 private:
  void run();
  bool save_until_done(const std::vector<PendingRecord>& batch);

  const std::shared_ptr<HistoryStore> store_;
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<PendingRecord> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  bool idle_ = false;  // the writer waits for records: the next one wakes it
  Counts counts_;
  StopSource abandon_;  // close() ran out of time: give up on a locked database
  OnceReporter reporter_;
  std::thread thread_;
};

}  // namespace smd_runtime
