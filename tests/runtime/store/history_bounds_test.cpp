// The history's retention bounds and its faults: age by an injected clock
// (a clock step never ages fresh rows), rows not yet acknowledged deleted
// only under a bound and counted, a size bound held while devices poll
// back to back, a real full file system, one host per history, a database
// deleted under a running host, and restored records that say so.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publish/mqtt_publisher.h"
#include "store/history_clock.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "store/outbox.h"
#include "support/history_rows.h"
#include "support/host_process.h"

namespace {

using namespace smd::store;
using namespace smd_test;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

std::int64_t count_rows(const std::string& path, const std::string& where = "1") {
  return std::stoll(select_text(path, "SELECT count(*) FROM records WHERE " + where)[0][0]);
}

// Wall and monotonic clocks the test moves by hand. The writer reads them
// to date a batch and for each housekeeping pass of an age bound, so with
// nothing to save the readings count those passes.
struct HandClock {
  std::shared_ptr<std::atomic<std::int64_t>> wall =
      std::make_shared<std::atomic<std::int64_t>>(1797600000000);  // 2026-12-18
  std::shared_ptr<std::atomic<std::int64_t>> steady =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> readings =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<HistoryClock> clock() const {
    return std::make_shared<HistoryClock>(
        [w = wall, r = readings] {
          ++*r;
          return w->load();
        },
        [s = steady] { return s->load(); });
  }
  void pass(std::chrono::milliseconds time) const {
    *wall += time.count();
    *steady += time.count();
  }
};

class HistoryBounds : public ::testing::Test {
 protected:
  void SetUp() override { path_ = folder_.file("history.db"); }

  HistoryWriterOptions options(const HandClock& clock) const {
    HistoryWriterOptions o;
    o.clock = clock.clock();
    o.housekeeping_interval = 10ms;
    o.retry_interval = 20ms;
    return o;
  }
  static void save_rows(HistoryWriter& writer, std::uint32_t data_id, int count) {
    for (int i = 0; i < count; ++i) {
      const std::vector<unsigned char> bytes = record_bytes(data_id, static_cast<std::uint16_t>(i));
      ASSERT_TRUE(writer.save(data_id, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(writer.flush(30s));
  }

  TempFolder folder_{"history-bounds"};
  std::string path_;
};

TEST_F(HistoryBounds, AgeBoundRemovesRowsOlderThanMaxAgeByTheHostsClock) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.retention.max_age_s = 3600;
  HistoryWriter writer(HistoryStore::open(path_), o);
  save_rows(writer, 1, 10);
  hand.pass(30min);
  save_rows(writer, 1, 5);
  hand.pass(31min);  // the first ten are 61 minutes old, the last five 31
  ASSERT_TRUE(eventually([&] { return writer.counts().retention_deleted == 10; }))
      << writer.counts().retention_deleted;
  EXPECT_EQ(count_rows(path_), 5);
  EXPECT_EQ(writer.counts().unsent_deleted, 0u);  // no broker: every row is as good as sent
}

TEST_F(HistoryBounds, AClockStepNeverMakesFreshRowsLookOld) {
  HandClock hand;
  *hand.wall = 946684800000;  // booted with its clock at 2000-01-01
  HistoryWriterOptions o = options(hand);
  o.retention.max_age_s = 3600;
  HistoryWriter writer(HistoryStore::open(path_), o);
  save_rows(writer, 1, 10);
  // NTP corrects the clock by 27 years while one second passes.
  *hand.wall = 1797600000000;
  *hand.steady += 1000;
  save_rows(writer, 1, 1);
  // Housekeeping passes that see the corrected clock remove nothing, and the
  // rows saved before the step are dated by the corrected clock.
  ASSERT_TRUE(eventually([&] {
    return count_rows(path_, "saved_at < " + std::to_string(1797600000000 / 1000 - 60)) == 0;
  }));
  hand.pass(10min);
  // A reading begun after the pass sees the new time; the pass it belongs
  // to is over once the next reading begins.
  const std::int64_t read_before = hand.readings->load();
  ASSERT_TRUE(eventually([&] { return hand.readings->load() >= read_before + 2; }));
  EXPECT_EQ(writer.counts().retention_deleted, 0u);
  EXPECT_EQ(count_rows(path_), 11);
  // An hour later by both clocks they are old, and go.
  hand.pass(61min);
  ASSERT_TRUE(eventually([&] { return count_rows(path_) == 0; }));
}

// Rows above a device's acknowledged seq go only when the bound forces it,
// and each of them is counted.
TEST_F(HistoryBounds, UnsentRowsGoOnlyUnderABoundAndAreCounted) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.publishing = true;
  {
    HistoryWriter unbounded(HistoryStore::open(path_), o);
    save_rows(unbounded, 1, 20);
    save_rows(unbounded, 2, 20);
    // Nothing to wait for: without a bound a pass deletes nothing and reads
    // no clock, so there is no sign of it. Ten housekeeping intervals give
    // it the chance to delete what it must not.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(unbounded.counts().retention_deleted, 0u);
  }
  {
    auto outbox = Outbox::open(path_);
    outbox->save_progress({{1, 20}, {2, 5}});  // device 2 has 15 unsent
  }
  o.retention.max_age_s = 3600;
  HistoryWriter writer(HistoryStore::open(path_), o);
  hand.pass(2h);
  ASSERT_TRUE(eventually([&] { return writer.counts().retention_deleted == 40; }));
  EXPECT_EQ(writer.counts().unsent_deleted, 15u);
  EXPECT_EQ(count_rows(path_), 0);
}

TEST_F(HistoryBounds, SizeBoundTakesAcknowledgedRowsBeforeUnsentOnes) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.publishing = true;
  {
    HistoryWriter fill(HistoryStore::open(path_), o);
    save_rows(fill, 1, 6000);  // about 2.4 MB
    save_rows(fill, 2, 2000);
  }
  Outbox::open(path_)->save_progress({{1, 6000}});  // device 2: nothing acknowledged
  o.retention.max_size_bytes = 3 << 20;
  HistoryWriter writer(HistoryStore::open(path_), o);
  save_rows(writer, 1, 100);
  ASSERT_TRUE(eventually([&] { return writer.counts().retention_deleted > 0; }));
  EXPECT_EQ(writer.counts().unsent_deleted, 0u);
  EXPECT_EQ(count_rows(path_, "data_id = 2"), 2000);
  EXPECT_EQ(count_rows(path_, "data_id = 1 AND seq > 6000"), 100);  // the unsent ones kept
}

// A device's seqs as saved, oldest first.
std::vector<std::string> seqs_of(const std::string& path, std::uint32_t data_id) {
  std::vector<std::string> seqs;
  for (const auto& row : select_text(path, "SELECT seq FROM records WHERE data_id = " +
                                               std::to_string(data_id) + " ORDER BY row_id")) {
    seqs.push_back(row[0]);
  }
  return seqs;
}

// Every row of a device deleted by a bound, its seq still goes on: a
// consumer (and the publisher's acknowledged seq) already has the old
// numbers. Also after a restart, when only the file remembers.
TEST_F(HistoryBounds, ASeqGoesOnAfterTheAgeBoundTookEveryRowOfItsDevice) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.retention.max_age_s = 60;
  {
    HistoryWriter writer(HistoryStore::open(path_), o);
    save_rows(writer, 1, 5);
    hand.pass(75s);  // offline for 75 s: its rows are older than a minute
    ASSERT_TRUE(eventually([&] { return count_rows(path_, "data_id = 1") == 0; }));
    save_rows(writer, 1, 2);
    EXPECT_EQ(seqs_of(path_, 1), (std::vector<std::string>{"6", "7"}));
    hand.pass(75s);
    ASSERT_TRUE(eventually([&] { return count_rows(path_, "data_id = 1") == 0; }));
  }
  HistoryWriter restarted(HistoryStore::open(path_), o);
  save_rows(restarted, 1, 1);
  EXPECT_EQ(seqs_of(path_, 1), (std::vector<std::string>{"8"}));
}

TEST_F(HistoryBounds, ASlowDevicesSeqGoesOnAfterTheSizeBoundTookItsRows) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.retention.max_size_bytes = 2 << 20;
  HistoryWriter writer(HistoryStore::open(path_), o);
  save_rows(writer, 1, 5);     // the slow device, oldest rows of the file
  save_rows(writer, 2, 6000);  // the fast one pushes the file over the bound
  ASSERT_TRUE(eventually([&] { return count_rows(path_, "data_id = 1") == 0; }));
  save_rows(writer, 1, 3);
  EXPECT_EQ(seqs_of(path_, 1), (std::vector<std::string>{"6", "7", "8"}));
}

// The size bound covers the database and its write-ahead log together,
// also while readers keep scanning the file: a reader on the log keeps a
// passive checkpoint from starting the log over, so the writer must make
// the log's room before a commit or a delete, not after.
TEST_F(HistoryBounds, SizeBoundHoldsWhileAReaderKeepsScanning) {
  constexpr std::int64_t kBound = 4 << 20;
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.retention.max_size_bytes = kBound;
  o.commit_interval = 0ms;
  HistoryWriter writer(HistoryStore::open(path_), o);
  const auto bytes_on_disk = [&] {
    std::int64_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
      struct stat info {};
      if (::stat((path_ + suffix).c_str(), &info) == 0) bytes += info.st_size;
    }
    return bytes;
  };
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> largest{0};
  std::atomic<std::int64_t> scans{0};
  std::thread sampler([&] {
    while (!done) {
      const std::int64_t now = bytes_on_disk();
      std::int64_t seen = largest.load();
      while (now > seen && !largest.compare_exchange_weak(seen, now)) {
      }
    }
  });
  std::thread reader([&] {
    while (!done) {
      select_text(path_, "SELECT count(*), sum(length(record)) FROM records");
      ++scans;
    }
  });
  // Until the bound has removed rows many times over, four devices a batch.
  for (int round = 0; writer.counts().retention_deleted < 40000 && round < 400; ++round) {
    for (std::uint32_t device = 1; device <= 4; ++device) save_rows(writer, device, 250);
  }
  done = true;
  sampler.join();
  reader.join();
  EXPECT_GE(writer.counts().retention_deleted, 40000u);
  EXPECT_GT(scans.load(), 10);
  EXPECT_LE(largest.load(), kBound);
  EXPECT_EQ(select_text(path_, "PRAGMA integrity_check")[0][0], "ok");
}

// A tmpfs of 8 MB filled by another file: the writer keeps the records in
// its queue, says so, and saves every one once there is room; nothing
// saved before is lost, and the file passes the integrity check.
class FullFileSystem : public HistoryBounds {
 protected:
  void SetUp() override {
    HistoryBounds::SetUp();
    volume_ = folder_.file("volume");
    std::filesystem::create_directory(volume_);
    if (::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
    path_ = volume_ + "/history.db";
  }
  void TearDown() override {
    if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
  }
  // Fills the volume but for `spare` bytes.
  void fill(std::size_t spare) {
    std::ofstream filler(volume_ + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), block.size())) {
    }
    filler.close();
    std::filesystem::resize_file(volume_ + "/filler",
                                 std::filesystem::file_size(volume_ + "/filler") - spare);
  }
  std::string volume_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, RecordsWaitInTheQueueAndAreAllSavedOnceThereIsRoom) {
  HandClock hand;
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_);
  HistoryWriter writer(store, options(hand));
  save_rows(writer, 1, 200);
  store->checkpoint(true);
  fill(0);
  for (int i = 0; i < 6000; ++i) {  // more than the writer's reserve holds
    const std::vector<unsigned char> bytes = record_bytes(1, static_cast<std::uint16_t>(i));
    ASSERT_TRUE(writer.save(1, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
  }
  ASSERT_TRUE(eventually([&] { return writer.stalled(); }));
  EXPECT_GT(writer.queued(), 0u);
  std::filesystem::remove(volume_ + "/filler");
  ASSERT_TRUE(writer.flush(60s));
  EXPECT_FALSE(writer.stalled());
  const HistoryWriter::Counts counts = writer.counts();
  EXPECT_EQ(counts.saved, 6200u);
  EXPECT_EQ(counts.lost(), 0u);
  EXPECT_GT(counts.refusals, 0u);
  EXPECT_NE(writer.loss_summary(), "");  // the run still says saves were refused
  writer.close(10s);
  EXPECT_EQ(integrity_check(path_), "ok");
  EXPECT_EQ(select_text(path_, "SELECT count(*), min(seq), max(seq) FROM records"),
            (Rows{{"6200", "1", "6200"}}));
}

TEST_F(FullFileSystem, TheWriterFreesItsOwnAcknowledgedRowsAndGoesOn) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.publishing = true;
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_);
  HistoryWriter writer(store, o);
  save_rows(writer, 1, 5000);
  Outbox::open(path_)->save_progress({{1, 5000}});
  store->checkpoint(true);
  fill(0);  // not a byte left but the writer's own reserve
  // Saved all the same, more than the reserve holds, with no room made by
  // anyone else.
  save_rows(writer, 2, 4500);
  EXPECT_EQ(writer.counts().saved, 9500u);
  EXPECT_GT(writer.counts().retention_deleted, 0u);
  EXPECT_EQ(writer.counts().unsent_deleted, 0u);
  EXPECT_EQ(count_rows(path_, "data_id = 2"), 4500);
  writer.close(10s);
  EXPECT_EQ(integrity_check(path_), "ok");
}

// A disk that stays full: the reserve is given up once and said once, not
// made again from the room it freed (which the next save would take, and
// the next refusal give up again), and the records wait until the room is
// really back.
TEST_F(FullFileSystem, TheReserveIsGivenUpOnceWhileTheDiskStaysFull) {
  HandClock hand;
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_);
  testing::internal::CaptureStderr();
  HistoryWriter writer(store, options(hand));
  save_rows(writer, 1, 200);
  store->checkpoint(true);
  ASSERT_TRUE(std::filesystem::exists(path_ + ".reserve"));
  fill(0);
  for (int i = 0; i < 12000; ++i) {  // twice what the reserve holds
    const std::vector<unsigned char> bytes = record_bytes(1, static_cast<std::uint16_t>(i));
    ASSERT_TRUE(writer.save(1, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
  }
  const bool refused_often = eventually([&] { return writer.counts().refusals >= 20; }, 60s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused_often) << err;
  const auto count = [&](const std::string& text) {
    std::size_t found = 0;
    for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count("is given up"), 1u) << err;
  EXPECT_EQ(count("neither kept nor sent upstream while this lasts"), 1u) << err;
  EXPECT_FALSE(std::filesystem::exists(path_ + ".reserve"));
  std::filesystem::remove(volume_ + "/filler");
  ASSERT_TRUE(writer.flush(60s));
  EXPECT_EQ(writer.counts().lost(), 0u);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path_ + ".reserve"); }));
  writer.close(10s);
  EXPECT_EQ(integrity_check(path_), "ok");
}

// A full queue drops new records; the device's next seq skips them, so
// the loss shows downstream.
TEST_F(HistoryBounds, DroppedRecordsLeaveAGapInTheirDevicesSeq) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.queue_records = 5;
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_);
  // Another connection holds the write lock: the queue fills.
  SqliteDb other = SqliteDb::open(path_, SqliteDb::Mode::write, 1000, "test");
  other.exec("BEGIN IMMEDIATE", "lock");
  HistoryWriter writer(store, o);
  int accepted = 0;
  for (int i = 0; i < 12; ++i) {
    const std::vector<unsigned char> bytes = record_bytes(1, static_cast<std::uint16_t>(i));
    accepted += writer.save(1, kQV520RecordType, kSavedTime, bytes.data(), bytes.size());
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return writer.queued() == 0; }));  // in the writer's hands
    }
  }
  other.exec("ROLLBACK", "unlock");
  ASSERT_TRUE(writer.flush(30s));
  const std::vector<unsigned char> bytes = record_bytes(1, 99);
  ASSERT_TRUE(writer.save(1, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
  ASSERT_TRUE(writer.flush(30s));
  const std::uint64_t dropped = writer.counts().dropped;
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(accepted) + dropped, 12u);
  EXPECT_EQ(select_text(path_, "SELECT max(seq) - count(*) FROM records"),
            (Rows{{std::to_string(dropped)}}));
}

// The outbox's age bound: rows saved in this run by a clock that read
// 2000 are not old however the wall clock reads now; rows of an earlier
// run are judged by their date.
TEST_F(HistoryBounds, OutboxAgeBoundNeverDropsThisRunsRowsOnAClockStep) {
  constexpr std::int64_t kYear2000 = 946684800;
  constexpr std::int64_t kWeek = 168 * 3600;
  const auto pending = [](std::uint32_t data_id) {
    PendingRecord r;
    r.data_id = data_id;
    r.record_type = kQV520RecordType;
    r.time = kSavedTime;
    r.record = std::string(reinterpret_cast<const char*>(record_bytes(data_id, 1).data()),
                           qv520::kRecordLength);
    return r;
  };
  auto store = HistoryStore::open(path_);
  ASSERT_EQ(store->save_batch({pending(1)}, 1000, kYear2000).outcome,
            HistoryStore::BatchResult::Outcome::saved);  // an earlier run
  auto outbox = Outbox::open(path_);
  EXPECT_GT(outbox->age_cutoff(kWeek), kYear2000);  // that row is old
  ASSERT_EQ(store->save_batch({pending(2)}, 1000, kYear2000 + 5).outcome,
            HistoryStore::BatchResult::Outcome::saved);  // this run, before NTP
  EXPECT_LE(outbox->age_cutoff(kWeek), kYear2000 + 5);
}

// The full disk's clean-up takes every acknowledged row of a device; the
// device's next records go on from its seq, or the publisher, which has
// them acknowledged already, would never send them.
TEST_F(FullFileSystem, ASeqGoesOnAfterTheFullDisksCleanUpTookEveryRowOfItsDevice) {
  HandClock hand;
  HistoryWriterOptions o = options(hand);
  o.publishing = true;
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_);
  HistoryWriter writer(store, o);
  save_rows(writer, 1, 5000);
  writer.save_progress({{1, 5000}});
  ASSERT_TRUE(writer.flush(30s));
  store->checkpoint(true);
  fill(0);
  save_rows(writer, 2, 3000);
  ASSERT_EQ(count_rows(path_, "data_id = 1"), 0) << "the clean-up left rows of device 1";
  std::filesystem::remove(volume_ + "/filler");
  save_rows(writer, 1, 2);
  EXPECT_EQ(seqs_of(path_, 1), (std::vector<std::string>{"5001", "5002"}));
}

}  // namespace
