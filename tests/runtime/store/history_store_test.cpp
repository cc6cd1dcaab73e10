/*
 * Exercises the history store, its queued writer and the history command against real SQLite files
 * in a temporary folder. Rows carry a counter in their bytes, so a test can tell by number which
 * rows came back and in what order. What the store reports is compared with a second route to the
 * same data: plain SQL on the file, the decoder for published records, or SQLite's integrity
 * check. Cases that would harm the test process, such as a dropped user, a file size limit or a
 * kill, run in a child process. The fixtures for the command and the writer build on the store's
 * fixture and share its folder and path.
 */
#include "store/history_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "base/errors.h"
#include "qv520/qv520_record_layout.h"
#include "records/published_record.h"
#include "store/history_writer.h"
#include "support/history_rows.h"
#include "support/in_child.h"
#include "support/scoped_time_zone.h"
#include "support/temp_folder.h"

using namespace smd::base;
using namespace smd::records;
using namespace smd::store;
using namespace smd::app;
using namespace smd_test;

namespace {

// Built from the iterator range, so zero bytes inside a record are kept.
std::string as_text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Reads bytes 4 and 5, low byte first: 0x0F and 0x27 give 0x270F, which is 9999. The view as
// unsigned char matters because char may be signed, and a low byte of 0x80 or more would then set
// the high bits too. The record must have at least six bytes.
std::uint16_t counter_of(const StoredRecord& row) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(row.record.data());
  return static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
}

// Counts newline characters, so text after the last newline is not counted as a line.
std::size_t count_lines(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// Members are initialised in declaration order and path_ is made from folder_, so folder_ must
// stay declared first. The database file does not exist until a test opens it.
class HistoryStoreTest : public ::testing::Test {
 protected:
  TempFolder folder_{"history-store"};
  std::string path_ = folder_.file("history.db");
};

// The save order fixes the positions used below: rows 0 to 4 are device 1, rows 5 to 7 are device
// 2, and rows 8 and 9 are the two other types of device 1.
TEST_F(HistoryStoreTest, SavesAndReadsBackByDeviceNewestAndLast) {
  auto store = HistoryStore::open(path_);
  // device 1: counters 0..4, device 2: 10..12, and one other record type of device 1
  for (std::uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(save_record(*store, 1, i));
  for (std::uint16_t i = 10; i < 13; ++i) ASSERT_TRUE(save_record(*store, 2, i));
  // Zero bytes at both ends show that the record is stored by its length and not cut at the first
  // zero.
  const unsigned char odd[] = {0x00, 0x01, 0x00};
  ASSERT_TRUE(store->save(1, 7, "later", odd, sizeof odd));
  // A null pointer with length 0 is a valid empty record: it counts as saved and reads back as "".
  ASSERT_TRUE(store->save(1, 8, "", nullptr, 0));
  EXPECT_EQ(store->saved(), 10u);
  EXPECT_EQ(store->failed(), 0u);

  // newest() looks within one record type, so the later rows of types 7 and 8 do not hide counter
  // 4.
  const std::optional<StoredRecord> newest = store->newest(1, kQV520RecordType);
  ASSERT_TRUE(newest);
  EXPECT_EQ(counter_of(*newest), 4);
  // The string copies kRecordLength bytes while the temporary from record_bytes is still alive;
  // keeping the pointer past this statement would leave it dangling.
  EXPECT_EQ(newest->record, std::string(reinterpret_cast<const char*>(record_bytes(1, 4).data()),
                                        qv520::kRecordLength));
  EXPECT_EQ(newest->time, kSavedTime);
  EXPECT_EQ(store->newest(2, kQV520RecordType)->data_id, 2u);
  EXPECT_EQ(store->newest(1, 7)->record, std::string("\0\1\0", 3));
  EXPECT_EQ(store->newest(1, 8)->record, "");
  EXPECT_FALSE(store->newest(3, kQV520RecordType));

  const std::vector<StoredRecord> all = store->query(std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 10u);
  // Rows come oldest first, with rising row ids, which is also the order expected when a query is
  // limited to the last few.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].row_id, all[i].row_id);
  EXPECT_EQ(all[5].data_id, 2u);
  EXPECT_EQ(all[8].time, "later");

  struct Case {
    std::optional<std::uint32_t> device;
    std::optional<std::size_t> last;
    std::vector<std::uint16_t> counters;  // of the 5050 rows, oldest first
    std::size_t rows;
  };
  // The limit counts rows of the chosen device whatever their type. Without a device, the last 4
  // are rows 6 to 9: counters 11 and 12 of device 2, then the two other types, which add to the
  // row count but not to the counters.
  const Case cases[] = {
      {2, std::nullopt, {10, 11, 12}, 3},
      {2, 2, {11, 12}, 2},
      {2, 100, {10, 11, 12}, 3},
      {1, 4, {3, 4}, 4},  // the two other types are the newest of device 1
      {std::nullopt, 4, {11, 12}, 4},
      {3, std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    const std::vector<StoredRecord> rows = store->query(c.device, c.last);
    std::vector<std::uint16_t> counters;
    for (const StoredRecord& row : rows) {
      if (c.device) {
        EXPECT_EQ(row.data_id, *c.device);
      }
      // The type is checked before counter_of because the records of types 7 and 8 are shorter
      // than the six bytes it reads.
      if (row.record_type == kQV520RecordType) counters.push_back(counter_of(row));
    }
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(counters, c.counters);
  }
}

// Each store is closed at the end of its block, so what the reader finds has come from the file
// and not from a connection still open.
TEST_F(HistoryStoreTest, RowsOutliveTheConnectionAndTheFileIsWriteAheadLogged) {
  {
    auto store = HistoryStore::open(path_, HistoryStore::Sync::normal);
    ASSERT_TRUE(save_record(*store, 5, 1));
  }
  {
    auto store = HistoryStore::open(path_);
    ASSERT_TRUE(save_record(*store, 5, 2));
  }
  auto reader = HistoryStore::open_read_only(path_);
  EXPECT_EQ(reader->query(5, std::nullopt).size(), 2u);
  EXPECT_EQ(integrity_check(path_), "ok");
  // The journal mode is stored in the file header: bytes 18 and 19 are 2 for WAL.
  const std::string header = read_file(path_).substr(0, 20);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

// Six threads share one store, and each writes under its own device number. Rows of different
// devices may interleave, but within one device the order is that of its thread's loop, so
// counters 0 to 39 must come back in sequence.
TEST_F(HistoryStoreTest, ThreadsSaveConcurrently) {
  auto store = HistoryStore::open(path_, HistoryStore::Sync::normal);
  constexpr int kThreads = 6, kRows = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        save_record(*store, static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(i));
        // Reading between the saves mixes queries with the writes of the other threads on the same
        // store.
        store->newest(static_cast<std::uint32_t>(t), kQV520RecordType);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads ignore the result of save_record; a failed save shows here, as fewer than 6 * 40 =
  // 240.
  EXPECT_EQ(store->saved(), static_cast<std::uint64_t>(kThreads * kRows));
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<StoredRecord> rows =
        store->query(static_cast<std::uint32_t>(t), std::nullopt);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(counter_of(rows[i]), i);
  }
}

TEST_F(HistoryStoreTest, ReadOnlyOpeningNeverCreatesAFile) {
  struct Case {
    std::string path;
    const char* content;  // nullptr: no file
  };
  const Case cases[] = {
      {folder_.file("missing.db"), nullptr},
      {folder_.file("no-such-dir/missing.db"), nullptr},
      {folder_.file("notes.txt"), "this is not a database, just some text that is long enough\n"},
      {folder_.file("empty.db"), ""},
  };
  for (const Case& c : cases) {
    // Null content leaves the path absent, while "" creates a file of length zero. SQLite itself
    // takes such a file for an empty database, so merely opening it is not enough to refuse it.
    if (c.content) std::ofstream(c.path) << c.content;
    try {
      HistoryStore::open_read_only(c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const StoreError& error) {
      EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
    }
    // The refused open must leave the folder as it was: a missing file stays missing, an existing
    // one stays, and no write-ahead log appears beside it.
    EXPECT_EQ(std::filesystem::exists(c.path), c.content != nullptr) << c.path;
    EXPECT_FALSE(std::filesystem::exists(c.path + "-wal")) << c.path;
  }
  // Opening for writing may create the file but not its directory, and the error must name the
  // path.
  try {
    HistoryStore::open(folder_.file("no-such-dir/history.db"));
    ADD_FAILURE() << "created a database in a missing directory";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("no-such-dir/history.db"), std::string::npos);
  }
}

TEST_F(HistoryStoreTest, ReadOnlyFileFailsSavesButPollingGoesOn) {
  {
    // This row is saved while the file is still writable, so the child has something old to read.
    auto store = HistoryStore::open(path_);
    ASSERT_TRUE(save_record(*store, 1, 1));
  }
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  // The folder is opened to everyone because the child, after giving up root, still has to create
  // stderr.txt there, and SQLite needs to create its log files beside the database.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0777), 0);
  const std::string errors_path = folder_.file("stderr.txt");
  // Runs in a child because the change of user and the redirected stderr would otherwise stay with
  // the test process. A problem is returned as text and empty text means success. The group is
  // changed before the user, since a process that has given up root may no longer change its
  // group.
  const std::string problem = in_child([&]() -> std::string {
    // Permissions do not bind root: run the child as an ordinary user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return "cannot drop root";
    if (!freopen(errors_path.c_str(), "w", stderr)) return "cannot redirect stderr";
    // This open is expected to succeed although the file cannot be written; the failure shows up
    // at each save instead.
    auto store = HistoryStore::open(path_);
    for (std::uint16_t i = 0; i < 5; ++i) {
      if (save_record(*store, 1, i)) return "saved into a read-only file";
    }
    // The counts belong to this store object, so the row saved earlier by the parent is not among
    // them.
    if (store->failed() != 5 || store->saved() != 0) return "failures not counted";
    if (store->last_error().find(path_) == std::string::npos)
      return "error: " + store->last_error();
    // What was saved before is still there to read.
    if (!store->newest(1, kQV520RecordType)) return "old rows not readable";
    return "";
  });
  EXPECT_EQ(problem, "");
  const std::string errors = read_file(errors_path);
  // Five saves fail for the same reason, yet a single line is written, so a lasting fault does not
  // flood the output.
  EXPECT_EQ(count_lines(errors), 1u) << errors;  // one line per distinct cause
  EXPECT_NE(errors.find(path_), std::string::npos) << errors;
  EXPECT_EQ(integrity_check(path_), "ok");
}

TEST_F(HistoryStoreTest, FullDiskFailsSavesUntilThereIsRoomAgain) {
  // A file size limit makes the write-ahead log's growth fail as on a full disk.
  const std::string errors_path = folder_.file("stderr.txt");
  const std::string problem = in_child([&]() -> std::string {
    if (!freopen(errors_path.c_str(), "w", stderr)) return "cannot redirect stderr";
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with an error that the store can report.
    signal(SIGXFSZ, SIG_IGN);
    auto store = HistoryStore::open(path_);
    // The first save comes before the limit, so the file and its tables exist by the time writes
    // start to fail.
    if (!save_record(*store, 1, 0)) return "first save failed";
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    // Just the soft limit is lowered. The hard limit stays as it was, which lets even an
    // unprivileged process raise the soft one again later.
    const rlimit original = limit;
    limit.rlim_cur = 64 * 1024;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit file size";
    int failures = 0;
    // Saves go on succeeding until the log reaches the limit, so the loop runs until 20 have
    // failed. The bound of 2000 ends it when the limit has no effect.
    for (std::uint16_t i = 1; i < 2000 && failures < 20; ++i)
      failures += !save_record(*store, 1, i);
    if (failures != 20) return "no save failed";
    if (store->failed() != 20) return "failures not counted";
    if (setrlimit(RLIMIT_FSIZE, &original) != 0) return "cannot lift the limit";
    // 9999 lies above the loop's highest possible counter, 1999, so the newest row cannot be
    // mistaken for one saved earlier.
    if (!save_record(*store, 1, 9999)) return "no recovery: " + store->last_error();
    if (counter_of(*store->newest(1, kQV520RecordType)) != 9999) return "last row not newest";
    return "";
  });
  EXPECT_EQ(problem, "");
  const std::string errors = read_file(errors_path);
  EXPECT_GE(count_lines(errors), 1u);
  EXPECT_LE(count_lines(errors), 3u) << errors;  // a few distinct causes, not one line per save
  EXPECT_NE(errors.find(path_), std::string::npos) << errors;
  EXPECT_EQ(integrity_check(path_), "ok");
}

TEST_F(HistoryStoreTest, KilledWriterLeavesEveryCommittedRow) {
  // Each round kills the writer at a different point of its loop; the reported
  // row ids were all committed before they were written to the pipe.
  std::map<std::int64_t, std::uint16_t> committed;  // row id -> counter
  const int kill_after[] = {1, 37, 300};
  // The next round goes on after the last reported counter. A row committed just before the kill
  // but not yet reported may carry that same counter, which is why rows are matched by row id and
  // not by counter.
  std::uint16_t counter = 0;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::uint16_t first = counter;
    // Buffers are emptied before the fork, so the child does not inherit pending output that could
    // be printed twice.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // A killed process does not take back what it has already handed to the operating system, so
      // both sync modes are held to the same result here.
      auto store = HistoryStore::open(
          path_, round == 1 ? HistoryStore::Sync::normal : HistoryStore::Sync::full);
      for (std::uint16_t i = first; i < 60000; ++i) {
        // _exit skips the exit handlers and buffers inherited from the test process. Codes 3 and 4
        // mean the writer stopped by itself, which the WIFSIGNALED check turns into a failure.
        if (!save_record(*store, 9, i)) _exit(3);
        // The child is the sole writer at this point, so the newest row of device 9 is the one
        // just saved.
        const std::int64_t report[2] = {store->newest(9, kQV520RecordType)->row_id, i};
        if (write(fds[1], report, sizeof report) != sizeof report) _exit(4);
      }
      _exit(0);
    }
    // The parent has to close its copy of the write end. While that is open the pipe does not
    // reach end of file when the writer dies, and the loop below would not finish.
    close(fds[1]);
    // A slow writer is killed after ten seconds even if it has not reached its count; the round
    // then still needs at least one report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int reported = 0;
    bool killed = false;
    for (;;) {
      if (!killed &&
          (reported >= kill_after[round] || std::chrono::steady_clock::now() > deadline)) {
        // The loop goes on after the kill to drain reports still in the pipe. Those rows were
        // committed as well and must be found, so reported may end above kill_after.
        kill(pid, SIGKILL);
        killed = true;
      }
      pollfd ready{fds[0], POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline is checked
      // again, so a writer that stalls is still killed.
      if (poll(&ready, 1, 1000) <= 0) continue;
      std::int64_t report[2];
      // A report is 16 bytes, well below PIPE_BUF, so it is not split, and a short read means that
      // the write end has closed.
      if (read(fds[0], report, sizeof report) != sizeof report) break;  // writer gone
      committed[report[0]] = static_cast<std::uint16_t>(report[1]);
      counter = static_cast<std::uint16_t>(report[1] + 1);
      ++reported;
    }
    close(fds[0]);
    int status = 0;
    // Waiting for the child makes sure it is gone, and its locks with it, before the file is
    // checked.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << status;
    ASSERT_GE(reported, 1) << "round " << round;

    ASSERT_EQ(integrity_check(path_), "ok") << "round " << round;
    auto reader = HistoryStore::open_read_only(path_);
    std::map<std::int64_t, std::uint16_t> stored;
    for (const StoredRecord& row : reader->query(9, std::nullopt))
      stored[row.row_id] = counter_of(row);
    // committed grows over the rounds, so later rounds check the earlier rows again. The
    // comparison goes one way: the file may hold an extra row whose report was not sent before the
    // kill.
    for (const auto& [row_id, value] : committed) {
      ASSERT_EQ(stored.count(row_id), 1u) << "row " << row_id << " lost in round " << round;
      EXPECT_EQ(stored[row_id], value);
    }
  }
  EXPECT_GE(committed.size(), 3u);
}

// The decoded view is plain SQL over the bytes: each float must come out as
// the exact single-precision value (NaN and infinity as NULL, as in JSON),
// each register as its unsigned value, for every QV520 row and no other.
// (SQLite prints a negative zero as 0.0; the JSON lines keep its sign.)
TEST_F(HistoryStoreTest, DecodedViewGivesEachFieldExactly) {
  // The fixed patterns sit at the edges of the single-precision format: both zeros, subnormals,
  // the smallest normal value, the largest finite ones, the infinities and a NaN.
  std::vector<std::uint32_t> patterns = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF,
                                         0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x3DCCCCCD,
                                         0x7F800000, 0xFF800000, 0x7FC00000, 0x44BB8000};
  // The seed is fixed and the output of mt19937 is set by the C++ standard, so a failing row index
  // can be reproduced.
  std::mt19937 random(20261218);
  for (int i = 0; i < 300; ++i) patterns.push_back(random());
  std::vector<std::vector<unsigned char>> saved;
  {
    auto store = HistoryStore::open(path_);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      // The device number equals the row's index, which ties a row of the view back to its entry
      // in saved.
      std::vector<unsigned char> bytes = record_bytes(static_cast<std::uint32_t>(i), 0);
      // Floats are written low byte first, so 0x3DCCCCCD is stored as CD CC CC 3D. val_0504 gets
      // the inverted bits, so the two fields differ in every row and a mixed-up offset would show.
      for (std::size_t k = 0; k < 4; ++k) {
        bytes[qv520::kVal0500Offset + k] = static_cast<unsigned char>(patterns[i] >> (8 * k));
        bytes[qv520::kVal0504Offset + k] = static_cast<unsigned char>(~patterns[i] >> (8 * k));
      }
      // One run covers both groups, which relies on regs_0300 lying directly behind the two
      // registers of regs_0101. Random values use the full 16 bits, so those above 32767 tell
      // unsigned from signed reading.
      for (std::size_t r = 0; r < 2 + qv520::kRegs0300Count; ++r) {  // regs_0101, regs_0300
        const std::uint16_t value = static_cast<std::uint16_t>(random());
        bytes[qv520::kRegs0101Offset + 2 * r] = static_cast<unsigned char>(value);
        bytes[qv520::kRegs0101Offset + 2 * r + 1] = static_cast<unsigned char>(value >> 8);
      }
      ASSERT_TRUE(store->save(static_cast<std::uint32_t>(i), kQV520RecordType, kSavedTime,
                              bytes.data(), bytes.size()));
      saved.push_back(bytes);
    }
    // Not rows of the view: another type, and a QV520 type of another length.
    const std::vector<unsigned char> bytes = record_bytes(9, 0);
    ASSERT_TRUE(store->save(9, 4040, kSavedTime, bytes.data(), bytes.size()));
    ASSERT_TRUE(store->save(9, kQV520RecordType, kSavedTime, bytes.data(), bytes.size() - 1));
  }
  const std::vector<std::string> columns = csv_columns();
  std::string select = "SELECT data_id, time";
  // Skips the first three columns (device, type and time) and the last one, the raw record; what
  // remains lines up with PublishedRecord::values, so value v belongs to columns[3 + v].
  for (std::size_t c = 3; c + 1 < columns.size(); ++c) {
    const std::string column = '"' + columns[c] + '"';
    // Seventeen significant digits carry a double through text unchanged, and SQLite's printf
    // needs the ! flag to give more than 16. NULL gets a word of its own because printf would
    // format it as a number.
    select +=
        ", CASE WHEN " + column + " IS NULL THEN 'NULL' ELSE printf('%!.17g', " + column + ") END";
  }
  const auto rows = select_text(path_, select + " FROM qv520_records ORDER BY row_id");
  // The two extra rows saved after the loop must be absent here, or the count would be two higher.
  ASSERT_EQ(rows.size(), saved.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PublishedRecord record =
        saved_record(static_cast<std::uint32_t>(i), kQV520RecordType,
                     std::string(saved[i].begin(), saved[i].end()), kSavedTime);
    ASSERT_EQ(rows[i][0], std::to_string(i));
    ASSERT_EQ(rows[i][1], kSavedTime);
    ASSERT_EQ(rows[i].size(), 2 + record.values.size());
    for (std::size_t v = 0; v < record.values.size(); ++v) {
      const double expected = record.values[v];
      const std::string& got = rows[i][2 + v];
      if (!std::isfinite(expected)) {
        ASSERT_EQ(got, "NULL") << "row " << i << " column " << columns[3 + v];
      } else {
        // A float converts to double exactly, so equality is checked without a tolerance. Negative
        // zero compares equal to 0.0, so the sign that SQLite drops does not matter here.
        ASSERT_EQ(std::strtod(got.c_str(), nullptr), expected)
            << "row " << i << " column " << columns[3 + v] << ": " << got;
      }
    }
  }
}

// A history written before the views existed gets them when run opens it,
// with its old rows in them; reading it is unchanged.
TEST_F(HistoryStoreTest, AnOlderHistoryGetsTheViewOverItsRows) {
  // The old table is made through the C API because opening the file with the store would already
  // give it the current layout.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE records (row_id INTEGER PRIMARY KEY, data_id INTEGER NOT "
                         "NULL, record_type INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT "
                         "NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  const std::vector<unsigned char> bytes = record_bytes(3, 77);
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO records (data_id, record_type, time, record) VALUES "
                               "(3, 5050, '2026-12-18T09:30:01', ?)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  // SQLITE_STATIC tells SQLite not to copy the blob, so bytes must stay alive and unchanged until
  // the statement has run.
  sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  sqlite3_close(db);

  // A read-only open has to cope with the old layout as it stands, because it cannot add the view.
  EXPECT_EQ(HistoryStore::open_read_only(path_)->query(std::nullopt, std::nullopt).size(), 1u);
  // The returned store is dropped at once: opening for writing is enough to add the view. The
  // expected 77 is the counter passed to record_bytes, read back as the first register.
  HistoryStore::open(path_);
  EXPECT_EQ(select_text(path_, "SELECT data_id, time, regs_0101_0, val_0500 FROM qv520_records"),
            (std::vector<std::vector<std::string>>{{"3", "2026-12-18T09:30:01", "77", "1500.0"}}));
  HistoryStore::open(path_);  // and again: the view is kept, not made twice
  EXPECT_EQ(select_text(path_, "SELECT count(*) FROM sqlite_master WHERE type = 'view'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

// The history command, run as the smd-host application would run it.
class HistoryCommandTest : public HistoryStoreTest {
 protected:
  struct Result {
    int status;
    std::string out, err;
  };

  Result run(std::vector<std::string> args) {
    CLI::App app("smd-host");
    // Starts at a value that none of the tests expects, so a command that did not run cannot pass
    // for one that returned 0 or 2.
    int status = -1;
    add_history_command(app, status);
    // CLI11 takes a vector of arguments in reverse order, last one first, without the program
    // name.
    std::reverse(args.begin(), args.end());
    std::ostringstream out;
    // Diagnostics are written to descriptor 2 itself, not through std::cerr.
    testing::internal::CaptureStderr();
    try {
      const Redirect redirect_out(std::cout, out);
      app.parse(args);
    } catch (...) {
      // The capture must be ended before the exception goes on, since GoogleTest aborts when a
      // second stderr capture starts while one is active. Rethrowing lets EXPECT_THROW see the
      // parser's own error.
      testing::internal::GetCapturedStderr();
      throw;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    return {status, out.str(), err};
  }

  // Puts the stream back even when parsing throws.
  struct Redirect {
    // rdbuf(new) installs the new buffer and returns the old one, so a single call both redirects
    // and remembers what to restore.
    Redirect(std::ostream& stream, std::ostream& to)
        : stream_(stream), saved_(stream.rdbuf(to.rdbuf())) {}
    ~Redirect() { stream_.rdbuf(saved_); }
    std::ostream& stream_;
    std::streambuf* saved_;
  };

  // Leaves five rows: counters 0 to 2 of device 1, counter 7 of device 2, then a record of type 12
  // for device 1. Device 1 thus has four rows, and its newest is not a QV520 record.
  void fill() {
    auto store = HistoryStore::open(path_);
    for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(save_record(*store, 1, i));
    ASSERT_TRUE(save_record(*store, 2, 7));
    const unsigned char odd[] = {0xAB, 0x00};
    ASSERT_TRUE(store->save(1, 12, "t", odd, sizeof odd));
  }
};

TEST_F(HistoryCommandTest, PrintsJsonLinesAsTheRecordOutputDoes) {
  fill();
  const Result all = run({"history", "--db", path_});
  EXPECT_EQ(all.status, 0);
  std::string expected;
  auto reader = HistoryStore::open_read_only(path_);
  // The expected text is built row by row from the store, so the command must print the same rows
  // in the same order as query() gives them.
  for (const StoredRecord& row : reader->query(std::nullopt, std::nullopt)) {
    expected += saved_record(row.data_id, row.record_type, row.record, row.time).json() + '\n';
  }
  EXPECT_EQ(all.out, expected);
  EXPECT_EQ(count_lines(all.out), 5u);

  // The last two rows of device 1 are counter 2 and the type 12 record, so the first line printed
  // is counter 2.
  const Result filtered = run({"history", "--db", path_, "--device", "1", "--last", "2"});
  EXPECT_EQ(filtered.status, 0);
  ASSERT_EQ(count_lines(filtered.out), 2u);
  EXPECT_EQ(filtered.out.substr(0, filtered.out.find('\n')),
            saved_record(1, kQV520RecordType, as_text(record_bytes(1, 2)), kSavedTime).json());
}

TEST_F(HistoryCommandTest, PrintsCsvWithAHeaderAndDecodedFields) {
  fill();
  const Result result = run({"history", "--db", path_, "--format", "csv", "--device", "1"});
  EXPECT_EQ(result.status, 0);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    // getline yields no cell after a trailing comma: "a,b," gives two cells, and this adds the
    // empty third. Without it, rows with an empty last column would miss the count of 41.
    if (!line.empty() && line.back() == ',') fields.push_back("");
    rows.push_back(fields);
  }
  ASSERT_EQ(rows.size(), 5u);  // header, three QV520 records, one other
  for (const auto& row : rows) ASSERT_EQ(row.size(), 41u);
  EXPECT_EQ(rows[0][0], "dataId");
  EXPECT_EQ(rows[0][3], "regs_0101_0");
  EXPECT_EQ(rows[0][37], "val_0500");
  EXPECT_EQ(rows[0][40], "record");
  const std::vector<std::string>& first = rows[1];
  EXPECT_EQ(first[0], "1");
  EXPECT_EQ(first[1], std::to_string(kQV520RecordType));
  EXPECT_EQ(first[2], kSavedTime);
  EXPECT_EQ(first[37], "1500");
  // The record is printed as two hex digits per byte, so 182 digits stand for 91 bytes.
  EXPECT_EQ(first[40].size(), 182u);
  EXPECT_EQ(rows[3][3], "2");  // counter in regs_0101_0
  const std::vector<std::string>& other = rows[4];
  EXPECT_EQ(other[1], "12");
  EXPECT_EQ(other[2], "t");  // an unknown record keeps the time it was saved with
  EXPECT_EQ(other[3], "");
  EXPECT_EQ(other[40], "ab00");
}

TEST_F(HistoryCommandTest, MissingDatabaseIsNamedAndNotCreated) {
  const Result result = run({"history", "--db", path_});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(count_lines(result.err), 1u);
  EXPECT_NE(result.err.find(path_), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(path_));
  // An unknown format and a missing --db are refused by the parser and arrive as exceptions, while
  // a missing database is reported by the command itself through status 2.
  EXPECT_THROW(run({"history", "--db", path_, "--format", "xml"}), CLI::ValidationError);
  EXPECT_THROW(run({"history"}), CLI::RequiredError);
}

// --since and --until compare instants: rows saved with an offset as
// written, rows saved before times carried one as local time; both bounds
// are inclusive and take the ISO forms with or without an offset.
TEST_F(HistoryCommandTest, SinceAndUntilSelectRecordsByTheirInstant) {
  // Pins the local zone, so a time without an offset means the same instant on every machine:
  // 09:00 in December is 08:00Z here.
  const ScopedTimeZone zone(kCentralEurope);
  {
    auto store = HistoryStore::open(path_);
    const char* times[] = {
        "2026-12-18T09:30:01+01:00",      // 08:30:01Z
        "2026-12-18T10:30:02+02:00",      // 08:30:02Z
        "2026-12-18T09:00:00",            // saved without an offset: local, 08:00:00Z
        "2026-12-18T12:00:00.500+00:00",  // 12:00:00.5Z
        "not a time",
    };
    for (std::size_t i = 0; i < std::size(times); ++i) {
      const std::vector<unsigned char> bytes = record_bytes(1, static_cast<std::uint16_t>(i));
      ASSERT_TRUE(store->save(1, kQV520RecordType, times[i], bytes.data(), bytes.size()));
    }
  }
  // Runs the command with the given bounds and returns the indexes of the rows printed, in output
  // order; an index is the row's position in times.
  const auto counters = [&](std::vector<std::string> bounds) {
    std::vector<std::string> args = {"history", "--db", path_, "--format", "csv"};
    args.insert(args.end(), bounds.begin(), bounds.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<int> found;
    std::istringstream lines(result.out);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream in(line);
      for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
      found.push_back(std::stoi(cells.at(3)));  // regs_0101_0 holds the row's index
    }
    return found;
  };
  // Row 0 lies exactly on this bound and is included. Moving the bound one millisecond later, as
  // the next line does, leaves rows 1 and 3.
  EXPECT_EQ(counters({"--since", "2026-12-18T08:30:01Z"}), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(counters({"--since", "2026-12-18T09:30:01.001+01:00"}), (std::vector<int>{1, 3}));
  EXPECT_EQ(counters({"--until", "2026-12-18T09:15"}), (std::vector<int>{2}));  // local
  // Both ends fall exactly on a row: 09:00 local is 08:00:00Z, which is row 2, and 08:30:02Z is
  // row 1.
  EXPECT_EQ(counters({"--since", "2026-12-18T09:00:00", "--until", "2026-12-18T08:30:02Z"}),
            (std::vector<int>{0, 1, 2}));
  // Both bounds name the same instant, 12:00:00.5Z, one as local time with a space instead of the
  // T. A range of a single instant still finds the row on it.
  EXPECT_EQ(counters({"--since", "2026-12-18 13:00:00.500", "--until", "2026-12-18T12:00:00.5Z"}),
            (std::vector<int>{3}));
  // The limit applies after the time filter. Taken first, it would pick row 4, whose time cannot
  // be read, and nothing would be left.
  EXPECT_EQ(counters({"--since", "2026-12-18", "--last", "1"}), (std::vector<int>{3}));
  EXPECT_EQ(counters({"--since", "2026-12-19"}), (std::vector<int>{}));
  // Without bounds the row with the unreadable time is printed too; any bound leaves it out.
  EXPECT_EQ(counters({}), (std::vector<int>{0, 1, 2, 3, 4}));

  struct Refusal {
    std::vector<std::string> bounds;
    const char* says;
  };
  const Refusal refusals[] = {
      {{"--since", "yesterday"}, "--since 'yesterday': expected an ISO 8601 time"},
      {{"--until", "2026-02-30"}, "--until '2026-02-30': no such date"},
      {{"--since", ""}, "--since '': expected an ISO 8601 time"},
      {{"--since", "2026-12-19", "--until", "2026-12-18"}, "--since 2026-12-19 is after --until"},
  };
  // These refusals come from the command as status 2 with a message, not as an exception from the
  // parser, and nothing is printed to standard output.
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"history", "--db", path_};
    args.insert(args.end(), r.bounds.begin(), r.bounds.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, 2) << r.says;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
  }
}

}  // namespace

// Saving off the bus threads, against another connection that holds the
// write lock: save() never waits for it, the rows wait in the queue and are
// all saved, in order, once the lock is released.
class HistoryWriterTest : public HistoryStoreTest {
 protected:
  // Another process's exclusive transaction on the file.
  struct OtherWriter {
    // The file must already exist, since the open does not create it. No busy timeout is set, so
    // BEGIN fails at once if another write is under way, and callers check locked first. In
    // write-ahead log mode an exclusive transaction shuts out writers but lets readers go on.
    explicit OtherWriter(const std::string& path) {
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Can be called more than once: the flag makes the later call from the destructor do nothing.
    void release() {
      if (locked) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      locked = false;
    }
    ~OtherWriter() {
      release();
      sqlite3_close(db);
    }
    sqlite3* db = nullptr;
    bool locked = false;
  };

  // True means the row was accepted into the queue, not that it is in the file. bytes ends with
  // this call while the row may still be waiting, so save() must not hold on to the pointer.
  static bool queue_record(HistoryWriter& writer, std::uint32_t data_id, std::uint16_t counter) {
    const std::vector<unsigned char> bytes = record_bytes(data_id, counter);
    return writer.save(data_id, kQV520RecordType, "2026-12-18T09:30:01", bytes.data(),
                       bytes.size());
  }
};

TEST_F(HistoryWriterTest, LockedDatabaseQueuesRowsAndSavesEveryOneOnceReleased) {
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_, HistoryStore::Sync::normal);
  HistoryWriter writer(store);
  ASSERT_TRUE(queue_record(writer, 1, 0));
  // Flushing first makes sure the writer has no transaction open when the other connection asks
  // for its lock.
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));

  OtherWriter other(path_);
  ASSERT_TRUE(other.locked);
  testing::internal::CaptureStderr();
  for (std::uint16_t i = 1; i <= 2500; ++i) ASSERT_TRUE(queue_record(writer, 1, i));
  // A flush that times out returns false and leaves the rows queued; the flush after the release
  // then finishes them.
  EXPECT_FALSE(writer.flush(std::chrono::milliseconds(300)));  // still locked
  other.release();
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  // Closing before the capture ends keeps the writer's messages within the captured text.
  writer.close(std::chrono::seconds(30));
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(writer.counts().saved, 2501u);
  EXPECT_EQ(writer.counts().lost(), 0u);
  const std::vector<StoredRecord> rows = store->query(1u, std::nullopt);
  ASSERT_EQ(rows.size(), 2501u);
  // One row from before the lock and 2500 queued behind it must lie in the file in the order they
  // were queued, with no gap.
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(counter_of(rows[i]), i);
  EXPECT_NE(errors.find(path_ + ": locked by another connection"), std::string::npos) << errors;
  EXPECT_EQ(count_lines(errors), 2u) << errors;  // locked, then released
}

// What a scrape reads as each device's newest saved seq: the file's own
// max(seq) after every commit, never the rows only queued behind a lock.
TEST_F(HistoryWriterTest, NewestSavedSeqsFollowTheCommitsNotTheQueue) {
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_, HistoryStore::Sync::normal);
  HistoryWriter writer(store);
  using Seqs = std::map<std::uint32_t, std::int64_t>;
  EXPECT_EQ(store->newest_saved_seqs(), Seqs{});
  for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(queue_record(writer, 1, i));
  for (std::uint16_t i = 0; i < 2; ++i) ASSERT_TRUE(queue_record(writer, 2, i));
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  // Reads the same figures straight from the file, as a check that does not depend on what the
  // store remembers.
  const auto in_file = [&] {
    Seqs seqs;
    for (const auto& row :
         select_text(path_, "SELECT data_id, max(seq) FROM records GROUP BY data_id")) {
      seqs[static_cast<std::uint32_t>(std::stoul(row[0]))] = std::stoll(row[1]);
    }
    return seqs;
  };
  // Counters start at 0 but seqs start at 1, so three rows of device 1 end at seq 3.
  EXPECT_EQ(store->newest_saved_seqs(), (Seqs{{1, 3}, {2, 2}}));
  EXPECT_EQ(store->newest_saved_seqs(), in_file());

  OtherWriter other(path_);
  ASSERT_TRUE(other.locked);
  testing::internal::CaptureStderr();
  for (std::uint16_t i = 3; i < 8; ++i) ASSERT_TRUE(queue_record(writer, 1, i));
  EXPECT_FALSE(writer.flush(std::chrono::milliseconds(300)));  // still locked
  // Five more rows are queued, but the value stays at 3 until they are committed; after the
  // release it becomes 3 + 5 = 8.
  EXPECT_EQ(store->newest_saved_seqs(), (Seqs{{1, 3}, {2, 2}}));
  other.release();
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  writer.close(std::chrono::seconds(30));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->newest_saved_seqs(), (Seqs{{1, 8}, {2, 2}}));
  EXPECT_EQ(store->newest_saved_seqs(), in_file());
}

// A lock that outlasts the queue and the shutdown: new rows are dropped once
// the queue is full, closing gives up after its bound, and every row not
// saved is counted and reported.
TEST_F(HistoryWriterTest, LockThatNeverEndsDropsAndReportsEveryRowNotSaved) {
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_, HistoryStore::Sync::normal);
  HistoryWriter::Options small;
  // With room for 10 waiting rows and batches of 4, at most 14 rows can be accepted: 4 taken out
  // by the writer and 10 behind them.
  small.queue_records = 10;
  small.batch_records = 4;
  HistoryWriter writer(store, small);
  OtherWriter other(path_);
  ASSERT_TRUE(other.locked);
  testing::internal::CaptureStderr();
  // How many rows get in depends on when the writer takes its batch, so the checks below are
  // written in terms of accepted instead of a fixed number.
  int accepted = 0;
  for (std::uint16_t i = 0; i < 40; ++i) accepted += queue_record(writer, 2, i);
  writer.close(std::chrono::milliseconds(500));
  const std::string errors = testing::internal::GetCapturedStderr();

  const HistoryWriter::Counts counts = writer.counts();
  EXPECT_LE(accepted, 14);  // the queue and the batch being tried
  EXPECT_EQ(counts.saved, 0u);
  // Each of the 40 rows ends in exactly one place: refused rows count as dropped, accepted ones as
  // unsaved, and together they make up lost().
  EXPECT_EQ(counts.dropped, static_cast<std::uint64_t>(40 - accepted));
  EXPECT_EQ(counts.unsaved, static_cast<std::uint64_t>(accepted));
  EXPECT_EQ(counts.lost(), 40u);
  // This row is refused because the writer is closed, yet it still counts as lost. counts was
  // taken before it and stays at 40, while the summary below says 41 of 41.
  EXPECT_FALSE(queue_record(writer, 2, 99));  // closed
  EXPECT_NE(errors.find("queue of records to save is full"), std::string::npos) << errors;
  EXPECT_NE(errors.find(std::to_string(accepted) + " records not saved at shutdown"),
            std::string::npos)
      << errors;
  EXPECT_NE(writer.loss_summary().find("41 of 41 records not saved"), std::string::npos)
      << writer.loss_summary();
}
