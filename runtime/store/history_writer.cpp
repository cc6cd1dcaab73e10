#include "store/history_writer.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace smd_runtime {

HistoryWriter::HistoryWriter(std::shared_ptr<HistoryStore> store, Options options)
    : store_(std::move(store)), options_(options), thread_([this] { run(); }) {}

HistoryWriter::~HistoryWriter() { close(std::chrono::seconds(5)); }

bool HistoryWriter::save(std::uint32_t data_id, int record_type, const std::string& time,
                         const unsigned char* data, std::size_t length) {
  bool first_drop = false;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && !stopping_ && queue_.size() < options_.queue_records) {
      PendingRecord record;
      record.data_id = data_id;
      record.record_type = record_type;
      record.time = time;
      if (data != nullptr) record.record.assign(reinterpret_cast<const char*>(data), length);
      queue_.push_back(std::move(record));
      ++queued_total_;
      if (idle_) {
        idle_ = false;
        wake_.notify_one();
      }
      return true;
    }
    first_drop = counts_.dropped++ == 0;
  } catch (...) {
    return false;  // allocation; nothing else throws here
  }
  if (first_drop) {
    log(LogLevel::error, "history database " + store_->path() +
                             ": the queue of records to save is full (" +
                             std::to_string(options_.queue_records) +
                             "); new records are dropped (counted) until it drains");
  }
  return false;
}

bool HistoryWriter::flush(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = queued_total_;
  return drained_.wait_for(lock, bound, [&] { return finished_ >= target || closed_; });
}

void HistoryWriter::close(std::chrono::milliseconds bound) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
    if (!drained_.wait_for(lock, bound, [&] { return closed_; })) abandon_.request_stop();
  }
  thread_.join();
  const Counts counts = this->counts();
  if (counts.unsaved > 0) {
    log(LogLevel::error, "history database " + store_->path() + ": " +
                             std::to_string(counts.unsaved) +
                             " records not saved at shutdown: the database stayed locked");
  }
}

HistoryWriter::Counts HistoryWriter::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::size_t HistoryWriter::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::string HistoryWriter::loss_summary() const {
  const Counts c = counts();
  if (c.lost() == 0) return "";
  std::string text = "history database " + store_->path() + ": " + std::to_string(c.lost()) +
                     " of " + std::to_string(c.saved + c.lost()) + " records not saved";
  if (c.dropped > 0) text += " (" + std::to_string(c.dropped) + " dropped, queue full)";
  if (c.unsaved > 0) text += " (" + std::to_string(c.unsaved) + " still queued at shutdown)";
  const std::string last = store_->last_error();
  if (c.failed > 0 && !last.empty()) text += "; last error: " + last;
  return text;
}

void HistoryWriter::run() {
  std::vector<PendingRecord> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    idle_ = false;
    if (queue_.empty()) break;  // stopping, and nothing left to save
    const std::size_t take = std::min(queue_.size(), options_.batch_records);
    batch.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(take)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    lock.unlock();
    const bool saved = save_until_done(batch);
    lock.lock();
    if (!saved) {
      // Given up at shutdown: this batch and everything behind it.
      counts_.unsaved += batch.size() + queue_.size();
      finished_ += batch.size() + queue_.size();
      queue_.clear();
      break;
    }
    finished_ += batch.size();
    drained_.notify_all();
  }
  closed_ = true;
  drained_.notify_all();
}

// False only when the writer was told to give up while the database stayed
// locked; a refused batch (full disk ...) is counted and done with.
bool HistoryWriter::save_until_done(const std::vector<PendingRecord>& batch) {
  bool waited = false;
  for (;;) {
    const HistoryStore::BatchResult result = store_->save_batch(batch, options_.busy_wait_ms);
    switch (result.outcome) {
      case HistoryStore::BatchResult::Outcome::saved: {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_.saved += batch.size();
      }
        if (waited) {
          log(LogLevel::warn, "history database " + store_->path() +
                                  ": lock released, the queued records are being saved");
          reporter_.forget();
        }
        return true;
      case HistoryStore::BatchResult::Outcome::failed: {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_.failed += batch.size();
        return true;
      }
      case HistoryStore::BatchResult::Outcome::busy:
        break;
    }
    if (abandon_.stop_requested()) return false;
    if (!waited) {
      reporter_.report(LogLevel::warn, "busy",
                       "history database " + store_->path() + ": locked by another connection (" +
                           result.cause + "); records wait in memory until it is released");
    }
    waited = true;
    // A lock reported without the busy handler's wait must not turn into a spin.
    if (!abandon_.wait_for(std::chrono::milliseconds(10))) return false;
  }
}

}  // namespace smd_runtime
