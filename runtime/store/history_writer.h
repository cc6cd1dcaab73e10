#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/annotated_mutex.h"
#include "base/log.h"
#include "base/stop_source.h"
#include "records/published_record.h"
#include "store/history_clock.h"
#include "store/history_store.h"
#include "store/store_namespace.h"
#include "store/writer_clock.h"

// Saving records off the bus threads: save() only queues the record; one
// writer thread commits what has queued up in one transaction at a time
// (group commit), so a database locked by another process, a slow disk or
// a checkpoint holds up this thread, never a bus. A record waits at most
// the commit interval for the others of its commit: each commit writes the
// pages it touches and syncs once, so on flash the wear is that of the
// rows, not of a commit per record. The publisher's acknowledged seqs are
// handed here too and go into the next commit, not one of their own.
// While the database is locked or cannot take the rows (full disk ...), the
// queue keeps them and the writer tries again: no record is lost to a
// trouble that ends. A full queue drops new records, counted and reported,
// and the device's next seq skips them, so the loss shows downstream.
//
// The same thread keeps the file within its retention bounds (age and
// size), checkpoints the write-ahead log on its own schedule, and notices
// when the file was deleted or replaced under it.
namespace smd::store {

struct HistoryRetention {
  std::optional<std::int64_t> max_age_s;
  std::optional<std::int64_t> max_size_bytes;
};

// The commit interval when history.commitIntervalMs does not say.
inline constexpr std::chrono::milliseconds kDefaultCommitInterval{5000};

struct HistoryWriterOptions {
  std::size_t queue_records = 100000;  // about 20 MB of QV520 records
  std::size_t batch_records = 1000;    // a commit's most; more wait for the next
  // How long the first record of a commit waits for others to join it: the
  // most a kill or a power cut can lose, and what a record's way upstream
  // grows by. 0: a commit each time the writer wakes.
  std::chrono::milliseconds commit_interval{kDefaultCommitInterval};
  int busy_wait_ms = 100;  // one attempt's wait for another connection's lock
  HistoryRetention retention;
  // Rows above a device's acknowledged seq are unsent (a broker is configured).
  bool publishing = false;
  std::size_t delete_batch = 2000;                        // rows per retention transaction
  std::chrono::milliseconds housekeeping_interval{1000};  // retention, file check
  // A checkpoint of housekeeping's own, beside SQLite's when the log holds
  // half its allowance: each copies the pages the commits since the last
  // one changed into the file, so a page changed by every commit (the seq
  // table's, an index's last leaf) is written once per checkpoint, not per
  // second.
  // Within the log's allowance of the size bound, one each pass.
  std::chrono::milliseconds checkpoint_interval{60000};
  std::chrono::milliseconds retry_interval{1000};  // after a refused save
  // Space kept beside the database ("<db>.reserve") and given up when the
  // disk is full, so the writer can still delete and checkpoint; 0: none.
  std::int64_t reserve_bytes = 1 << 20;
  // Dates the rows; tests give it clocks of their own.
  std::shared_ptr<HistoryClock> clock;
  // Schedules the commits, housekeeping and retries; the steady clock
  // unless a test drives it.
  std::shared_ptr<WriterClock> steady;
};

class HistoryWriter {
 public:
  using Options = HistoryWriterOptions;
  struct Counts {
    std::uint64_t saved = 0;
    std::uint64_t failed = 0;             // given up: the file was deleted, a record too large
    std::uint64_t dropped = 0;            // the queue was full
    std::uint64_t unsaved = 0;            // still queued when the writer had to stop
    std::uint64_t refusals = 0;           // batches the database refused and were retried
    std::uint64_t retention_deleted = 0;  // rows removed by the retention bounds
    std::uint64_t unsent_deleted = 0;     // of them, not acknowledged by the broker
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
  // A record as the device published it, with its time text; its readings
  // are decoded on the writer's thread. `restored_from_seq`: it was
  // republished from that row.
  bool save(const RecordArrival& record, const std::string& time,
            std::optional<std::int64_t> restored_from_seq = std::nullopt);

  // The publisher's thread: devices' seqs the broker acknowledged, saved
  // (raised, never lowered) with the next commit, within the commit
  // interval; never blocks on the database. Once the writer has closed they
  // are saved at once, here (StoreError naming the file).
  void save_progress(const HistoryStore::AckedSeqs& acked);
  // The same for the Sparkplug edge node's confirmed seqs (sparkplug_progress).
  void save_sparkplug_progress(const HistoryStore::AckedSeqs& confirmed);

  // Commits what is queued now, without waiting for the commit interval,
  // and waits up to `bound` until every record queued so far is saved or
  // has failed, and the acknowledged seqs handed over so far are saved;
  // false if the bound passed first.
  bool flush(std::chrono::milliseconds bound);
  // Saves what is queued for up to `bound` (a lock that does not end in
  // time leaves the rest unsaved, counted and reported), then stops.
  void close(std::chrono::milliseconds bound);

  Counts counts() const;
  std::size_t queued() const;
  // The database refuses saves now (full disk ...): records wait in memory.
  bool stalled() const { return stalled_.load(); }
  const std::shared_ptr<HistoryStore>& store() const { return store_; }
  // "history database x: N of M records not saved (...)", empty when none was lost
  // and no save was refused.
  std::string loss_summary() const;

 private:
  bool enqueue(PendingRecord record);
  void run();
  enum class Done { saved, retry, abandoned };
  using ProgressBy = std::map<std::uint32_t, std::int64_t>;  // per device, its highest seq
  enum class Publisher { mqtt, sparkplug };
  // Either publisher's progress into the next commit (or at once, closed).
  void hand_progress(const HistoryStore::AckedSeqs& acked, Publisher publisher);
  ProgressBy& pending_progress(Publisher publisher) REQUIRES(mutex_) {
    return publisher == Publisher::sparkplug ? sparkplug_acked_ : acked_;
  }
  Done save_until_done(const std::vector<PendingRecord>& batch,
                       const HistoryStore::BatchProgress& progress);
  // Under mutex_: something waits to be committed, and it is time to.
  bool work_pending() const REQUIRES(mutex_) {
    return !queue_.empty() || !acked_.empty() || !sparkplug_acked_.empty();
  }
  bool commit_now() const REQUIRES(mutex_);
  // Under mutex_: the first of a commit's records or acknowledgements arrived.
  void note_pending() REQUIRES(mutex_);
  void housekeeping(bool after_refusal);
  // The file was deleted, replaced or cut short under the run (said once).
  bool file_lost();
  void make_room_on_a_full_disk();
  void keep_within_bounds();
  // Rows per retention delete: fewer under a small size bound.
  std::size_t delete_batch_within_bounds() const;
  // The clock's milliseconds; a step seen re-dates this run's rows.
  std::int64_t date_now();
  void report_retention(const RetentionPass& pass);
  // Makes the reserve file if it is missing and there is room; true when it
  // is there. Once given up, only when room_came_back().
  bool keep_reserve();
  bool room_came_back() const;

  const std::shared_ptr<HistoryStore> store_;
  const Options options_;
  std::shared_ptr<HistoryClock> clock_;
  std::shared_ptr<WriterClock> steady_;
  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<PendingRecord> queue_ GUARDED_BY(mutex_);
  ProgressBy acked_ GUARDED_BY(mutex_);                // for the next commit
  ProgressBy sparkplug_acked_ GUARDED_BY(mutex_);      // the same, the edge node's
  std::uint64_t acked_handed_ GUARDED_BY(mutex_) = 0;  // save_progress() calls so far
  std::uint64_t acked_saved_ GUARDED_BY(mutex_) = 0;   // of them, committed
  std::optional<WriterClock::TimePoint> commit_due_ GUARDED_BY(mutex_);
  // commit_due_ or a flush came while the writer waited
  bool rescheduled_ GUARDED_BY(mutex_) = false;
  bool flush_wanted_ GUARDED_BY(mutex_) = false;
  // dropped since the device's last queued record
  std::map<std::uint32_t, std::int64_t> skipped_ GUARDED_BY(mutex_);
  std::uint64_t queued_total_ GUARDED_BY(mutex_) = 0;
  std::uint64_t finished_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool idle_ GUARDED_BY(mutex_) = false;  // the writer waits for records: the next one wakes it
  Counts counts_ GUARDED_BY(mutex_);
  StopSource abandon_;  // close() ran out of time: give up on a locked database
  std::atomic<bool> stalled_{false};
  // The writer thread's own (the constructor sets them up before it starts).
  bool file_gone_ = false;
  bool reserve_held_ = false;
  bool reserve_given_up_ = false;  // to a full disk, not made again since
  std::int64_t run_start_row_ = 0;
  WriterClock::TimePoint next_housekeeping_;
  WriterClock::TimePoint next_checkpoint_;
  WriterClock::TimePoint next_unsent_report_;
  std::uint64_t unsent_unreported_ = 0;
  std::string last_refusal_ GUARDED_BY(mutex_);
  OnceReporter reporter_;
  std::thread thread_;
};

}  // namespace smd::store
