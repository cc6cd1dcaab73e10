#include "store/history_writer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"

namespace smd::store {
namespace {

// Room the write-ahead log may take of the size bound: checkpointed by the
// writer once it holds half of it, and truncated to it after each
// checkpoint; a batch of records fits in the other half. The file's pages
// keep an eighth of the bound free as well: the growth of one batch between
// two passes of the bound.
std::int64_t journal_allowance(std::optional<std::int64_t> max_size) {
  if (!max_size) return 16 * 1024 * 1024;
  // A quarter of the bound, kept between 1 MiB and 64 MiB: a bound of 100 MiB gives 25 MiB, 1 GiB
  // gives 64 MiB, and 2 MiB gives 1 MiB.
  return std::clamp<std::int64_t>(*max_size / 4, 1024 * 1024, 64 * 1024 * 1024);
}

// Rows per delete when the disk is full: each delete must fit in what
// little room the log has left.
constexpr std::size_t kFullDiskDeleteBatch = 50;

// How often rows deleted unsent by a bound are reported while it goes on.
constexpr auto kUnsentReportInterval = std::chrono::minutes(1);

}  // namespace

HistoryWriter::HistoryWriter(std::shared_ptr<HistoryStore> store, Options options)
    : store_(std::move(store)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<HistoryClock>()),
      steady_(options_.steady ? options_.steady : steady_writer_clock()) {
  // The rows above this one are dated by this run's clock: a step it sees
  // moves them, and only them.
  run_start_row_ = store_->max_row_id();
  store_->limit_journal(journal_allowance(options_.retention.max_size_bytes));
  if (options_.retention.max_size_bytes) {
    store_->bound_total_bytes(*options_.retention.max_size_bytes);
  }
  keep_reserve();
  next_housekeeping_ = steady_->now();
  next_checkpoint_ = next_housekeeping_ + options_.checkpoint_interval;
  next_unsent_report_ = next_housekeeping_;
  thread_ = std::thread([this] { run(); });
}

// After an explicit close() the thread is no longer joinable, so this second call returns at once.
HistoryWriter::~HistoryWriter() { close(std::chrono::seconds(5)); }

bool HistoryWriter::enqueue(PendingRecord record) {
  bool first_drop = false;
  try {
    MutexLock lock(mutex_);
    if (!closed_ && !stopping_ && queue_.size() < options_.queue_records) {
      auto skipped = skipped_.find(record.data_id);
      if (skipped != skipped_.end()) {
        record.seq_skip = skipped->second;
        skipped_.erase(skipped);
      }
      if (!work_pending()) note_pending();
      queue_.push_back(std::move(record));
      ++queued_total_;
      // The writer waits for the commit's time; a full batch need not.
      if (queue_.size() == options_.batch_records) rescheduled_ = true;
      if (idle_ && rescheduled_) {
        idle_ = false;
        wake_.notify_one();
      }
      return true;
    }
    ++skipped_[record.data_id];
    first_drop = counts_.dropped++ == 0;
  } catch (...) {
    return false;  // allocation; nothing else throws here
  }
  if (first_drop) {
    log(LogLevel::error, "history database " + store_->path() +
                             ": the queue of records to save is full (" +
                             std::to_string(options_.queue_records) +
                             "); new records are dropped (counted, and skipped in their device's "
                             "seq) until it drains");
  }
  return false;
}

bool HistoryWriter::save(std::uint32_t data_id, int record_type, const std::string& time,
                         const unsigned char* data, std::size_t length) {
  try {
    PendingRecord record = pending_record(data_id, record_type, time, data, length);
    // Stamped when queued, so time spent waiting in the queue does not shift the arrival time.
    record.received_at_ms = received_ms_of(SystemClock::now());
    return enqueue(std::move(record));
  } catch (...) {
    return false;
  }
}

bool HistoryWriter::save(const RecordArrival& arrival, const std::string& time,
                         std::optional<std::int64_t> restored_from_seq) {
  try {
    PendingRecord record = pending_record(
        arrival.data_id, arrival.type, time,
        reinterpret_cast<const unsigned char*>(arrival.bytes.data()), arrival.bytes.size());
    record.received_at_ms = arrival.received_ms;
    record.restored = arrival.restored;
    // A row number passed along with a record that is not marked restored is ignored.
    if (arrival.restored) record.restored_from_seq = restored_from_seq;
    return enqueue(std::move(record));
  } catch (...) {
    return false;
  }
}

void HistoryWriter::note_pending() {
  commit_due_ = steady_->now() + options_.commit_interval;
  rescheduled_ = true;
}

bool HistoryWriter::commit_now() const {
  if (!work_pending()) return false;
  return stopping_ || flush_wanted_ || queue_.size() >= options_.batch_records ||
         (commit_due_ && steady_->now() >= *commit_due_);
}

void HistoryWriter::save_progress(const HistoryStore::AckedSeqs& acked) {
  hand_progress(acked, Publisher::mqtt);
}

void HistoryWriter::save_sparkplug_progress(const HistoryStore::AckedSeqs& confirmed) {
  hand_progress(confirmed, Publisher::sparkplug);
}

void HistoryWriter::hand_progress(const HistoryStore::AckedSeqs& acked, Publisher publisher) {
  if (acked.empty()) return;
  {
    MutexLock lock(mutex_);
    if (!closed_) {
      // With no record arriving, the progress starts a commit interval of
      // its own: an idle history still saves it within the interval.
      if (!work_pending()) note_pending();
      ProgressBy& pending = pending_progress(publisher);
      for (const auto& [data_id, seq] : acked) {
        std::int64_t& saved = pending[data_id];
        saved = std::max(saved, seq);
      }
      ++acked_handed_;
      if (idle_ && rescheduled_) {
        idle_ = false;
        wake_.notify_one();
      }
      return;
    }
  }
  // The writer's thread has ended (the publisher's last save at the stop):
  // a transaction of their own.
  HistoryStore::BatchProgress progress;
  (publisher == Publisher::sparkplug ? progress.sparkplug : progress.mqtt) = acked;
  const HistoryStore::BatchResult result =
      store_->save_batch({}, progress, options_.busy_wait_ms, date_now() / 1000);
  if (result.outcome != HistoryStore::BatchResult::Outcome::saved) {
    throw StoreError("history database " + store_->path() + ": cannot save the " +
                     (publisher == Publisher::sparkplug ? "Sparkplug" : "publishing") +
                     " progress (" + result.cause + ")");
  }
}

bool HistoryWriter::flush(std::chrono::milliseconds bound) {
  MutexLock lock(mutex_);
  const std::uint64_t target = queued_total_;
  const std::uint64_t acked_target = acked_handed_;
  if (work_pending()) {
    flush_wanted_ = true;
    rescheduled_ = true;
    wake_.notify_one();
  }
  return lock.wait_for(drained_, bound, [&]() REQUIRES(mutex_) {
    return (finished_ >= target && acked_saved_ >= acked_target) || closed_;
  });
}

void HistoryWriter::close(std::chrono::milliseconds bound) {
  {
    MutexLock lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
    if (!lock.wait_for(drained_, bound, [&]() REQUIRES(mutex_) { return closed_; })) {
      abandon_.request_stop();
      wake_.notify_one();
    }
  }
  thread_.join();
  const Counts counts = this->counts();
  if (counts.unsaved > 0) {
    const MutexLock lock(mutex_);  // last_refusal_, which the ended writer left
    log(LogLevel::error, "history database " + store_->path() + ": " +
                             std::to_string(counts.unsaved) +
                             " records not saved at shutdown: the database stayed locked or "
                             "refused them (" +
                             (last_refusal_.empty() ? "locked" : last_refusal_) + ")");
  }
}

HistoryWriter::Counts HistoryWriter::counts() const {
  MutexLock lock(mutex_);
  return counts_;
}

std::size_t HistoryWriter::queued() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

std::string HistoryWriter::loss_summary() const {
  const Counts c = counts();
  if (c.lost() == 0) {
    if (c.refusals == 0) return "";
    return "history database " + store_->path() + ": saves were refused " +
           std::to_string(c.refusals) + " times (" + store_->last_error() +
           "); the records waited in memory and every one was saved in the end";
  }
  // The total covers records whose fate is settled, not those still queued: 990 saved, 7 dropped
  // and 3 given up read as "10 of 1000 records not saved".
  std::string text = "history database " + store_->path() + ": " + std::to_string(c.lost()) +
                     " of " + std::to_string(c.saved + c.lost()) + " records not saved";
  if (c.dropped > 0) text += " (" + std::to_string(c.dropped) + " dropped, queue full)";
  if (c.unsaved > 0) text += " (" + std::to_string(c.unsaved) + " still queued at shutdown)";
  if (c.failed > 0) text += " (" + std::to_string(c.failed) + " given up)";
  const std::string last = store_->last_error();
  if (!last.empty()) text += "; last error: " + last;
  return text + "; they were neither kept nor sent upstream";
}

void HistoryWriter::run() {
  std::vector<PendingRecord> batch;
  HistoryStore::BatchProgress progress;
  MutexLock lock(mutex_);
  for (;;) {
    idle_ = true;
    rescheduled_ = false;
    const WriterClock::TimePoint until =
        commit_due_ ? std::min(*commit_due_, next_housekeeping_) : next_housekeeping_;
    steady_->wait_until(wake_, lock.native(), until, [&]() REQUIRES(mutex_) {
      return stopping_ || rescheduled_ || commit_now();
    });
    idle_ = false;
    if (steady_->now() >= next_housekeeping_) {
      lock.unlock();
      housekeeping(false);
      lock.lock();
      next_housekeeping_ = steady_->now() + options_.housekeeping_interval;
    }
    if (!work_pending()) {
      if (stopping_) break;  // nothing left to save
      continue;
    }
    if (!commit_now()) continue;
    const std::size_t take = std::min(queue_.size(), options_.batch_records);
    batch.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(take)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    progress.mqtt.assign(acked_.begin(), acked_.end());
    acked_.clear();
    progress.sparkplug.assign(sparkplug_acked_.begin(), sparkplug_acked_.end());
    sparkplug_acked_.clear();
    const std::uint64_t acked_upto = acked_handed_;
    // What stays behind came before this commit: its time has come already.
    // What comes during it starts the next commit's interval.
    commit_due_.reset();
    if (!queue_.empty()) commit_due_ = steady_->now();
    if (queue_.empty()) flush_wanted_ = false;
    lock.unlock();
    const Done done = save_until_done(batch, progress);
    lock.lock();
    if (done == Done::retry && !abandon_.stop_requested()) {
      // Back at the front, in order, for the next attempt; new records still
      // queue behind them up to the bound.
      queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                    std::make_move_iterator(batch.end()));
      for (const Publisher publisher : {Publisher::mqtt, Publisher::sparkplug}) {
        ProgressBy& pending = pending_progress(publisher);
        const HistoryStore::AckedSeqs& taken =
            publisher == Publisher::sparkplug ? progress.sparkplug : progress.mqtt;
        for (const auto& [data_id, seq] : taken) {
          std::int64_t& saved = pending[data_id];
          saved = std::max(saved, seq);
        }
      }
      steady_->wait_until(wake_, lock.native(), steady_->now() + options_.retry_interval,
                          [&] { return abandon_.stop_requested(); });
      if (work_pending()) commit_due_ = steady_->now();
      continue;
    }
    if (done != Done::saved) {
      // Given up at shutdown: this batch and everything behind it.
      counts_.unsaved += batch.size() + queue_.size();
      finished_ += batch.size() + queue_.size();
      queue_.clear();
      acked_.clear();
      sparkplug_acked_.clear();
      break;
    }
    finished_ += batch.size();
    acked_saved_ = std::max(acked_saved_, acked_upto);
    drained_.notify_all();
  }
  closed_ = true;
  drained_.notify_all();
}

HistoryWriter::Done HistoryWriter::save_until_done(const std::vector<PendingRecord>& batch,
                                                   const HistoryStore::BatchProgress& progress) {
  using Outcome = HistoryStore::BatchResult::Outcome;
  bool waited = false;
  bool freed = false;
  for (;;) {
    if (file_gone_) {
      MutexLock lock(mutex_);
      counts_.failed += batch.size();
      return Done::saved;
    }
    const std::int64_t now_ms = date_now();
    const HistoryStore::BatchResult result =
        store_->save_batch(batch, progress, options_.busy_wait_ms, now_ms / 1000);
    switch (result.outcome) {
      case Outcome::saved: {
        {
          MutexLock lock(mutex_);
          counts_.saved += batch.size() - result.too_large;
          counts_.failed += result.too_large;
        }
        if (waited) {
          log(LogLevel::warn, "history database " + store_->path() +
                                  ": lock released, the queued records are being saved");
          reporter_.forget();
        }
        if (stalled_.exchange(false)) {
          keep_reserve();
          log(LogLevel::warn, "history database " + store_->path() +
                                  ": saving again; the records that waited in memory are being "
                                  "saved and sent upstream");
        }
        if (options_.retention.max_size_bytes) housekeeping(false);
        return Done::saved;
      }
      case Outcome::full:
        if (!freed) {
          // Room first from the log and this host's own delivered rows, then
          // once more at once.
          freed = true;
          housekeeping(true);
          continue;
        }
        [[fallthrough]];
      case Outcome::failed: {
        std::size_t waiting = 0;
        {
          MutexLock lock(mutex_);
          ++counts_.refusals;
          last_refusal_ = result.cause;
          waiting = queue_.size() + batch.size();
        }
        if (!stalled_.exchange(true)) {
          log(LogLevel::error,
              "history database " + store_->path() + ": " + result.cause +
                  ": records are neither kept nor sent upstream while this lasts; " +
                  std::to_string(waiting) + " wait in memory (up to " +
                  std::to_string(options_.queue_records) + ") and are saved once it can");
        }
        return abandon_.stop_requested() ? Done::abandoned : Done::retry;
      }
      case Outcome::busy:
        break;
    }
    if (abandon_.stop_requested()) return Done::abandoned;
    if (!waited) {
      reporter_.report(LogLevel::warn, "busy",
                       "history database " + store_->path() + ": locked by another connection (" +
                           result.cause + "); records wait in memory until it is released");
    }
    waited = true;
    // A lock reported without the busy handler's wait must not turn into a spin.
    if (!abandon_.wait_for(std::chrono::milliseconds(10))) return Done::abandoned;
  }
}

std::int64_t HistoryWriter::date_now() {
  const HistoryClock::Reading now = clock_->read();
  if (now.step_ms != 0) {
    try {
      // Must happen before the new rows are written: they already carry the stepped time and would
      // otherwise be moved as well. Whole seconds only: a step of 3,600,500 ms moves saved_at by
      // 3600.
      store_->shift_saved_at(run_start_row_, now.step_ms / 1000);
      log(LogLevel::warn, "history database " + store_->path() + ": the system clock stepped by " +
                              std::to_string(now.step_ms / 1000) +
                              " s; the rows saved since start-up are dated again with it, so "
                              "the age bound judges them by the time they really waited");
    } catch (const std::exception& error) {
      log(LogLevel::error, error.what());
    }
  }
  return now.wall_ms;
}

void HistoryWriter::housekeeping(bool after_refusal) {
  try {
    if (file_lost()) return;
    if (after_refusal) {
      make_room_on_a_full_disk();
    } else {
      keep_within_bounds();
    }
  } catch (const std::exception& error) {
    reporter_.report(LogLevel::error, "housekeeping", error.what());
  }
}

bool HistoryWriter::file_lost() {
  if (file_gone_) return true;
  if (!store_->file_is_the_one_opened()) {
    file_gone_ = true;
    log(LogLevel::error,
        "history database " + store_->path() +
            " was deleted or replaced while smd-host ran: the records of this run are neither "
            "kept nor sent upstream from now on; restart smd-host to make a new one");
    return true;
  }
  if (store_->file_was_truncated()) {
    file_gone_ = true;
    log(LogLevel::error,
        "history database " + store_->path() +
            " was truncated by another process while smd-host ran: rows saved before are lost "
            "and the file is damaged; the records of this run are neither kept nor sent "
            "upstream from now on; move the file aside (or restore it from a backup) and "
            "restart smd-host");
    return true;
  }
  return false;
}

void HistoryWriter::make_room_on_a_full_disk() {
  // The reserve gives the room to delete and checkpoint in.
  if (reserve_held_ && ::unlink((store_->path() + ".reserve").c_str()) == 0) {
    reserve_held_ = false;
    reserve_given_up_ = true;
    log(LogLevel::warn, "history database " + store_->path() + ": the disk is full; its reserve (" +
                            std::to_string(options_.reserve_bytes) +
                            " bytes) is given up to make room, and made again once there is");
  }
  // Then this host's delivered rows, enough for twice the reserve (their
  // pages are reused by the next rows), and those pages and the log's
  // space back to the file system. The reserve is not made again here:
  // made from the room just freed, it would fill the disk again at once,
  // and the next refusal would give it up, and say so, once more.
  store_->checkpoint(true);
  if (options_.publishing) {
    try {
      const std::int64_t used = store_->used_bytes();
      const std::int64_t room = std::max<std::int64_t>(used / 50, 2 * options_.reserve_bytes);
      // A step at a time, each one's log checkpointed away before the
      // next: every delete is written to the log first, and all of them
      // at once would need more room than the disk has.
      const std::int64_t step = std::max<std::int64_t>(options_.reserve_bytes / 16, 4096);
      for (std::int64_t now = used; now > used - room; now = store_->used_bytes()) {
        const RetentionPass pass =
            store_->enforce(std::nullopt, now - step, true, kFullDiskDeleteBatch, true);
        report_retention(pass);
        store_->checkpoint(true);
        if (pass.deleted == 0) break;
      }
      store_->release_free_pages();
    } catch (const std::exception& error) {
      reporter_.report(LogLevel::error, "free", error.what());
    }
  }
  store_->checkpoint(true);
}

void HistoryWriter::keep_within_bounds() {
  const HistoryRetention& bounds = options_.retention;
  std::optional<std::int64_t> saved_before;
  if (bounds.max_age_s) saved_before = date_now() / 1000 - *bounds.max_age_s;
  std::optional<std::int64_t> target;
  if (bounds.max_size_bytes) {
    const std::int64_t budget = *bounds.max_size_bytes - journal_allowance(bounds.max_size_bytes) -
                                *bounds.max_size_bytes / 8;
    // Some room below the bound, so deleting is a batch now and then.
    if (store_->used_bytes() > budget) target = budget - budget / 20;
  }
  if (saved_before || target) {
    report_retention(
        store_->enforce(saved_before, target, options_.publishing, delete_batch_within_bounds()));
  }
  // Near the size bound the log's room counts: a checkpoint each pass
  // keeps it short.
  const bool near_bound =
      bounds.max_size_bytes &&
      store_->file_bytes() + journal_allowance(bounds.max_size_bytes) > *bounds.max_size_bytes;
  if (near_bound || steady_->now() >= next_checkpoint_) {
    store_->checkpoint(false);
    next_checkpoint_ = steady_->now() + options_.checkpoint_interval;
  }
  if (!stalled_.load()) keep_reserve();
  // Free pages kept in the file leave the log less than its allowance.
  if (bounds.max_size_bytes &&
      store_->database_file_bytes() + journal_allowance(bounds.max_size_bytes) >
          *bounds.max_size_bytes) {
    store_->release_free_pages();
  }
}

std::size_t HistoryWriter::delete_batch_within_bounds() const {
  // Every delete goes through the log first: under a small size bound a
  // batch of the usual rows would take much of the log's room at once.
  if (!options_.retention.max_size_bytes) return options_.delete_batch;
  const auto rows = static_cast<std::size_t>(*options_.retention.max_size_bytes / (64 * 300));
  return std::clamp<std::size_t>(rows, 50, std::max<std::size_t>(options_.delete_batch, 50));
}

bool HistoryWriter::keep_reserve() {
  if (options_.reserve_bytes <= 0 || reserve_held_) return reserve_held_;
  if (reserve_given_up_ && !room_came_back()) return false;
  const std::string path = store_->path() + ".reserve";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  // Allocated blocks, not a sparse file: the room must really be there.
  if (::posix_fallocate(fd.get(), 0, options_.reserve_bytes) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  reserve_held_ = true;
  reserve_given_up_ = false;
  return true;
}

bool HistoryWriter::room_came_back() const {
  // Room for the reserve and as much again for the records: a reserve that
  // took the last of it would be given up by the very next save.
  const std::string& path = store_->path();
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return false;
  const auto available =
      static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
  return available >= 2 * options_.reserve_bytes;
}

void HistoryWriter::report_retention(const RetentionPass& pass) {
  {
    MutexLock lock(mutex_);
    counts_.retention_deleted += pass.deleted;
    counts_.unsent_deleted += pass.deleted_unsent;
  }
  unsent_unreported_ += pass.deleted_unsent;
  const auto now = steady_->now();
  if (unsent_unreported_ > 0 && now >= next_unsent_report_) {
    log(LogLevel::warn, "history database " + store_->path() + ": " +
                            std::to_string(unsent_unreported_) +
                            " rows not yet acknowledged by the broker were deleted to keep the "
                            "history within history.maxAge/maxSize; consumers see the gap in seq");
    unsent_unreported_ = 0;
    next_unsent_report_ = now + kUnsentReportInterval;
  }
}

}  // namespace smd::store
