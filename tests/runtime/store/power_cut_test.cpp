// The history after a power cut at any write: a child process saves records,
// acknowledges progress and keeps the retention bound through the power-cut
// VFS, which at write N drops everything not yet synced and ends the child.
// The file the disk kept must be sound, hold every commit the child was told
// of, number each device's rows without a gap or a repeat, and a run after
// the cut must never give again a seq that might have gone upstream.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "records/published_record.h"
#include "store/history_clock.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "store/outbox.h"
#include "store/writer_clock.h"
#include "support/counted_writer_clock.h"
#include "support/fork_sanitizers.h"
#include "support/history_rows.h"
#include "support/minute_summary_rows.h"
#include "support/power_cut_child.h"
#include "support/sqlite_integrity.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::records;
using namespace smd::store;
using namespace smd_test;

constexpr std::uint32_t kDevices[] = {11, 12, 13};
// Saves only in the first rounds: the size bound later deletes all of its
// rows, and its seq must still go on after them.
constexpr std::uint32_t kShortLivedDevice = 13;
constexpr int kShortLivedRounds = 3;
constexpr int kRecordsPerRound = 4;
constexpr std::int64_t kSavedAt = 1797600000;
// The writer's commit interval and housekeeping interval, by its own clock.
constexpr std::chrono::milliseconds kCommitInterval{2000};
constexpr std::chrono::milliseconds kHousekeepingInterval{3 * kCommitInterval};
// The size bounds that leave about 48 KiB of rows (a dozen pages beyond
// the schema's): given to the store as it is, and to the writer with the
// room it keeps for the write-ahead log (1 MiB at the least) and an eighth.
constexpr std::int64_t kStoreBound = 48 * 1024;
constexpr std::int64_t kWriterBound = (kStoreBound + 1024 * 1024) * 8 / 7;
// Cuts per row of the table, spread over its writes: every second to every
// sixth write of these workloads.
constexpr std::uint64_t kCutsPerRow = 100;
// A run after the cut saves a record of this counter for every device.
constexpr std::uint16_t kAfterCutCounter = 0xFFFF;

struct Workload {
  const char* name;
  // Who commits: the history writer on its thread, with the acknowledged
  // seqs in its commits; or this thread through the store and the outbox
  // (two connections, and a truncating checkpoint now and then).
  enum class Driver { writer, store } driver;
  int rounds;
  // The pages in use retention keeps the file to; none: no retention.
  std::optional<std::int64_t> max_bytes;
  // The disk had written some of what was not synced, in any order.
  bool scatter = false;
};

// gtest names a row by it.
void PrintTo(const Workload& workload, std::ostream* out) { *out << workload.name; }

// Each device's newest seq as the store last said it was committed, once per change.
class SavedReport {
 public:
  explicit SavedReport(const PowerCutReport& report) : report_(report) {}
  void operator()(const HistoryStore& store) {
    for (const auto& [device, seq] : store.newest_saved_seqs()) {
      std::int64_t& told = told_[device];
      if (told == seq) continue;
      told = seq;
      report_("saved " + std::to_string(device) + " " + std::to_string(seq));
    }
  }

 private:
  const PowerCutReport& report_;
  std::map<std::uint32_t, std::int64_t> told_;
};

// The acknowledgements of a broker a little behind on the first device.
HistoryStore::AckedSeqs acked_by_broker(const HistoryStore& store) {
  HistoryStore::AckedSeqs acked;
  for (const auto& [device, seq] : store.newest_saved_seqs()) {
    acked.emplace_back(device, device == kDevices[0] ? seq - 3 : seq);
  }
  return acked;
}

// A round's records, oldest first; `made` counts each device's.
std::vector<std::vector<unsigned char>> round_records(int round,
                                                      std::map<std::uint32_t, std::uint16_t>& made,
                                                      std::vector<std::uint32_t>& devices) {
  std::vector<std::vector<unsigned char>> records;
  for (const std::uint32_t device : kDevices) {
    if (device == kShortLivedDevice && round >= kShortLivedRounds) continue;
    for (int i = 0; i < kRecordsPerRound; ++i) {
      records.push_back(record_bytes(device, made[device]++));
      devices.push_back(device);
    }
  }
  return records;
}

// The child's work through the history writer: a round's records and
// acknowledgements are queued, then the writer's clock moves on by the
// commit interval and they go in one commit, so write N is the same write
// in every run whatever the threads' timing.
void run_writer_workload(const Workload& workload, const std::string& path,
                         const PowerCutReport& report) {
  auto steady = std::make_shared<CountedWriterClock>();
  const auto steady_ms = [steady] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady->now().time_since_epoch())
        .count();
  };
  HistoryWriterOptions options;
  options.steady = steady;
  options.clock = std::make_shared<HistoryClock>(
      [steady_ms] { return kSavedAt * 1000 + steady_ms(); }, steady_ms);
  options.commit_interval = kCommitInterval;
  options.housekeeping_interval = kHousekeepingInterval;
  options.publishing = true;
  options.reserve_bytes = 0;
  options.delete_batch = 40;
  if (workload.max_bytes) options.retention.max_size_bytes = *workload.max_bytes;
  const std::shared_ptr<HistoryStore> store = HistoryStore::open(path);
  SavedReport saved(report);
  store->set_commit_listener([&saved, &store](std::uint32_t) { saved(*store); });
  HistoryWriter writer(store, options);
  // The writer's first housekeeping pass must come before the clock first
  // moves, or the passes after it fall on other commits.
  if (!eventually([&] { return steady->waits() >= 2; })) {
    throw std::runtime_error("the history writer never waited for work");
  }
  std::map<std::uint32_t, std::uint16_t> made;
  for (int round = 0; round < workload.rounds; ++round) {
    std::vector<std::uint32_t> devices;
    const auto records = round_records(round, made, devices);
    for (std::size_t i = 0; i < records.size(); ++i) {
      RecordArrival arrival;
      arrival.data_id = devices[i];
      arrival.type = kQV520RecordType;
      arrival.received_ms = kSavedAt * 1000 + round;
      arrival.bytes =
          std::string_view(reinterpret_cast<const char*>(records[i].data()), records[i].size());
      if (!writer.save(arrival, kSavedTime)) throw std::runtime_error("a record was dropped");
    }
    if (round % 2 == 1) writer.save_progress(acked_by_broker(*store));
    steady->advance(kCommitInterval);
    if (!writer.flush(std::chrono::seconds(30))) {
      throw std::runtime_error("round " + std::to_string(round) + " not committed");
    }
  }
  writer.close(std::chrono::seconds(30));
  if (writer.counts().lost() != 0) throw std::runtime_error(writer.loss_summary());
  store->set_commit_listener(nullptr);
}

// The child's work through the store and the outbox on this thread.
void run_store_workload(const Workload& workload, const std::string& path,
                        const PowerCutReport& report) {
  std::unique_ptr<HistoryStore> store = HistoryStore::open(path);
  std::unique_ptr<Outbox> outbox = Outbox::open(path);
  SavedReport saved(report);
  std::map<std::uint32_t, std::uint16_t> made;
  for (int round = 0; round < workload.rounds; ++round) {
    std::vector<std::uint32_t> devices;
    const auto records = round_records(round, made, devices);
    std::vector<PendingRecord> batch;
    for (std::size_t i = 0; i < records.size(); ++i) {
      batch.push_back(pending_record(devices[i], kQV520RecordType, kSavedTime, records[i].data(),
                                     records[i].size()));
    }
    const HistoryStore::BatchResult result = store->save_batch(batch, 1000, kSavedAt + round);
    if (result.outcome != HistoryStore::BatchResult::Outcome::saved) {
      throw std::runtime_error("round " + std::to_string(round) + " not saved: " + result.cause);
    }
    saved(*store);
    if (round % 2 == 1) outbox->save_progress(acked_by_broker(*store));
    if (workload.max_bytes) store->enforce(std::nullopt, *workload.max_bytes, true, 40);
    if (round % 4 == 3) store->checkpoint(round % 8 == 7);
  }
}

void run_workload(const Workload& workload, const std::string& path, const PowerCutReport& report) {
  if (workload.driver == Workload::Driver::writer) {
    run_writer_workload(workload, path, report);
  } else {
    run_store_workload(workload, path, report);
  }
}

// The newest seq per device the child was told was committed.
std::map<std::uint32_t, std::int64_t> reported_saved(const std::vector<std::string>& lines) {
  std::map<std::uint32_t, std::int64_t> saved;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    std::uint32_t device = 0;
    std::int64_t seq = 0;
    in >> kind >> device >> seq;
    saved[device] = std::max(saved[device], seq);
  }
  return saved;
}

std::int64_t integer(const std::string& path, const std::string& sql) {
  const auto rows = select_text(path, sql);
  return rows.empty() || rows[0][0] == "NULL" ? 0 : std::stoll(rows[0][0]);
}

std::string hex_of(const std::vector<unsigned char>& bytes) {
  std::string hex;
  for (const unsigned char b : bytes) {
    hex += "0123456789ABCDEF"[b >> 4];
    hex += "0123456789ABCDEF"[b & 15];
  }
  return hex;
}

// A device's rows as the cut left them: seq 1, 2, 3 ... in row order (from
// a later one with retention), each the record that seq was given to.
// Returns the newest seq among them, 0 when there are none.
std::int64_t check_rows(const std::string& path, std::uint32_t device, bool retention,
                        std::ostringstream& problems) {
  const std::string id = std::to_string(device);
  const auto rows = select_text(
      path, "SELECT seq, hex(record) FROM records WHERE data_id = " + id + " ORDER BY row_id");
  std::int64_t previous = 0;
  for (const auto& row : rows) {
    const std::int64_t seq = std::stoll(row[0]);
    const bool first_allowed = previous == 0 && (retention || seq == 1);
    if (!first_allowed && seq != previous + 1) {
      problems << "device " << id << ": seq " << seq << " after " << previous << "; ";
    }
    if (row[1] != hex_of(record_bytes(device, static_cast<std::uint16_t>(seq - 1)))) {
      problems << "device " << id << ": seq " << seq << " is not that seq's record; ";
    }
    previous = seq;
  }
  return previous;
}

// The first seq a run after the cut gives the device; 0 when it cannot save.
std::int64_t seq_after_cut(HistoryStore& store, std::uint32_t device) {
  const std::vector<unsigned char> bytes = record_bytes(device, kAfterCutCounter);
  const auto result = store.save_batch(
      {pending_record(device, kQV520RecordType, kSavedTime, bytes.data(), bytes.size())}, 1000,
      kSavedAt + 1000);
  if (result.outcome != HistoryStore::BatchResult::Outcome::saved) return 0;
  return store.newest_saved_seqs().at(device);
}

// The minute summary as the cut left it, against the rows: the same
// transaction, so the same figures; with retention a minute whose rows were
// partly deleted keeps them counted, but none wholly before the oldest row.
void check_summary(const std::string& path, bool retention, std::ostringstream& problems) {
  const SummaryRows kept = kept_summary(path);
  const SummaryRows of_rows = summary_of_rows(path);
  if (!retention) {
    if (kept != of_rows) problems << "the minute summary does not add up to the rows; ";
    return;
  }
  for (const auto& row : of_rows) {
    const auto entry = std::find_if(
        kept.begin(), kept.end(), [&](const auto& k) { return k[0] == row[0] && k[1] == row[1]; });
    if (entry == kept.end() || std::stoll((*entry)[2]) < std::stoll(row[2])) {
      problems << "minute " << row[0] << " of device " << row[1]
               << " counts fewer rows than are left; ";
    }
  }
  if (!kept.empty() &&
      (of_rows.empty() || std::stoll(kept.front()[0]) < std::stoll(of_rows.front()[0]))) {
    problems << "the minute summary outlived every row of minute " << kept.front()[0] << "; ";
  }
}

// What is wrong with the file a cut left, given the newest seq per device
// the child was told was committed; empty when nothing is.
std::string check_after_cut(const std::string& path,
                            const std::map<std::uint32_t, std::int64_t>& reported, bool retention) {
  std::ostringstream problems;
  if (::access(path.c_str(), F_OK) != 0) {
    if (!reported.empty()) problems << "the file is gone, with commits reported; ";
    return problems.str();
  }
  const std::string integrity = integrity_after_recovery(path);
  if (integrity != "ok") return "integrity_check: " + integrity;
  std::unique_ptr<HistoryStore> store;
  try {
    store = HistoryStore::open(path);
  } catch (const std::exception& error) {
    return std::string("cannot open after the cut: ") + error.what();
  }
  check_summary(path, retention, problems);
  for (const std::uint32_t device : kDevices) {
    const std::string id = std::to_string(device);
    const std::int64_t newest_row = check_rows(path, device, retention, problems);
    // The newest seq the file knows was given, also where retention deleted its row.
    const std::int64_t known = std::max(
        newest_row, integer(path, "SELECT last_seq FROM device_seq WHERE data_id = " + id));
    const auto saved = reported.find(device);
    const std::int64_t told = saved == reported.end() ? 0 : saved->second;
    if ((retention ? known : newest_row) < told) {
      problems << "device " << id << ": seq " << told
               << " was reported committed, the file knows seqs only up to "
               << (retention ? known : newest_row) << "; ";
    }
    const std::int64_t acked =
        integer(path, "SELECT acked_seq FROM mqtt_progress WHERE data_id = " + id);
    if (acked > known) {
      problems << "device " << id << ": acknowledged up to seq " << acked
               << ", the file knows seqs only up to " << known << "; ";
    }
    // Every seq up to here might have gone upstream.
    const std::int64_t upstream = std::max({told, acked, known});
    const std::int64_t next = seq_after_cut(*store, device);
    if (next == 0) {
      problems << "device " << id << ": the run after the cut cannot save: " << store->last_error()
               << "; ";
    } else if (next <= upstream) {
      problems << "device " << id << ": the run after the cut gave seq " << next
               << " again (seqs up to " << upstream << " may have gone upstream); ";
    }
  }
  return problems.str();
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error != nullptr ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + text);
  }
}

// The model itself: a commit that was synced survives the cut, one made
// without a sync is gone although the child read it back, and so is the
// WAL index. A model that dropped nothing would pass every check below.
TEST(PowerCutModel, KeepsWhatWasSyncedAndDropsTheRest) {
  TempFolder folder("power-cut-model");
  const std::string path = folder.file("model.db");
  const PowerCutRun run = run_until_power_cut({}, [&](const PowerCutReport& report) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open");
    exec(db,
         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t (x);"
         " INSERT INTO t VALUES ('synced'); PRAGMA synchronous=OFF;"
         " INSERT INTO t VALUES ('not synced')");
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr);
    sqlite3_step(count);
    report("rows " + std::to_string(sqlite3_column_int(count, 0)));
    sqlite3_finalize(count);
    PowerCutVfs& vfs = PowerCutVfs::install();
    vfs.cut_at(vfs.writes() + 1);
    exec(db, "INSERT INTO t VALUES ('cut')");
    report("the insert went through the cut");
  });
  ASSERT_EQ(run.end, PowerCutRun::End::cut) << run.failure;
  EXPECT_EQ(run.reports, std::vector<std::string>{"rows 2"});
  EXPECT_NE(::access((path + "-shm").c_str(), F_OK), 0) << "the WAL index outlived the cut";
  EXPECT_EQ(integrity_after_recovery(path), "ok");
  EXPECT_EQ(select_text(path, "SELECT x FROM t"),
            std::vector<std::vector<std::string>>{{"synced"}});
}

class PowerCut : public ::testing::TestWithParam<Workload> {};

TEST_P(PowerCut, AtAnyWriteLeavesASoundHistoryWithEveryReportedCommit) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer does not support a child that starts threads after fork(), "
                    "as the history writer's does; the plain and ASan builds run these cuts";
  }
  const Workload& workload = GetParam();
  TempFolder folder("power-cut");
  // Two runs without a cut: write N must be the same operation in every run.
  std::vector<PowerCutRun> references;
  for (int i = 0; i < 2; ++i) {
    const std::string path = folder.file("reference-" + std::to_string(i) + ".db");
    references.push_back(run_until_power_cut(
        {}, [&](const PowerCutReport& report) { run_workload(workload, path, report); }));
    ASSERT_EQ(references.back().end, PowerCutRun::End::finished) << references.back().failure;
  }
  const std::uint64_t total = references[0].writes;
  ASSERT_EQ(references[1].writes, total) << "the workload is not deterministic";
  ASSERT_EQ(references[1].reports, references[0].reports);
  std::cout << workload.name << ": " << total << " writes\n";

  // Every write when there are few, else a spread of them; and once past the last.
  const std::uint64_t cuts = std::min<std::uint64_t>(total, kCutsPerRow);
  std::vector<std::uint64_t> cut_points;
  for (std::uint64_t i = 0; i < cuts; ++i) cut_points.push_back(1 + i * total / cuts);
  cut_points.push_back(total + 1);

  PowerCutTable table;
  table.cuts = cut_points;
  table.total = total;
  table.scatter = workload.scatter;
  table.reference = references[0].reports;
  table.path_of = [&](std::uint64_t cut) {
    return folder.file("cut-" + std::to_string(cut) + ".db");
  };
  table.work = [&workload](const std::string& path, const PowerCutReport& report) {
    run_workload(workload, path, report);
  };
  table.judge = [&workload](const std::string& path, const std::vector<std::string>& reports) {
    return check_after_cut(path, reported_saved(reports), workload.max_bytes.has_value());
  };
  const std::vector<std::string> problems = run_power_cuts(table);
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
    ADD_FAILURE() << workload.name << ", " << problems[i];
  }
  EXPECT_EQ(problems.size(), 0u) << "of " << cut_points.size() << " power cuts";
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, PowerCut,
    ::testing::Values(Workload{"store", Workload::Driver::store, 12, std::nullopt},
                      Workload{"store, retention", Workload::Driver::store, 24, kStoreBound},
                      Workload{"writer", Workload::Driver::writer, 12, std::nullopt},
                      Workload{"writer, retention", Workload::Driver::writer, 24, kWriterBound},
                      Workload{"writer, retention, scattered writes", Workload::Driver::writer, 24,
                               kWriterBound, true}),
    [](const ::testing::TestParamInfo<Workload>& param) {
      std::string name = param.param.name;
      for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
      }
      return name;
    });

}  // namespace
