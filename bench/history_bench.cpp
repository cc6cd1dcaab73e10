// The history on 1,000,000 rows (100 devices, one record a second each),
// each figure against a plain SQLite table measured in the same run:
//   - the aggregate over the decoded view against the same query on a
//     plain table with the view's columns;
//   - one second of one device (HistoryStore::stream, as `history --since
//     --until` runs it) against a plain table indexed on (data_id, time_ms);
//   - the save rate (HistoryStore::save_batch, batches of 1,000) against a
//     bare insert loop of the same rows and batches into a plain table;
//   - the status page's chart and CSV of one device's 10,000 rows (read,
//     decoded, thinned or written as CSV lines) against a bare
//     HistoryStore::stream of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qv520/qv520_record_layout.h"
#include "records/published_record.h"
#include "records/record_format.h"
#include "records/record_time.h"
#include "status_api/history_chart.h"
#include "status_api/stored_record_text.h"
#include "store/history_store.h"
#include "timing.h"

namespace {

using bench::Clock;
using bench::median;
using bench::seconds;
using smd::store::HistoryStore;
using smd::store::PendingRecord;

constexpr int kDevices = 100;
// Each device has one record a second, so one device holds 10,000 rows; versus_bare_stream checks
// its row counts against this constant.
constexpr int kSecondsOfHistory = 10000;  // x 100 devices = 1,000,000 rows
// A batch is also one commit in both files. 1,000 rows are 10 seconds of 100 devices, so the
// million rows take 1,000 commits on each side.
constexpr std::size_t kBatch = 1000;
// A whole second, so rounding an instant down to its second in insert_plain changes nothing for
// these rows.
constexpr std::int64_t kStartMs = 1797600000000;  // 2026-12-18T...Z

// A scratch folder for the run's files, removed at exit.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string and not a
    // literal.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "smd-history-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    // The overload with an error_code does not throw on a failed removal, which matters inside a
    // destructor.
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
};

std::string folder() {
  // Made on the first call and kept until the process exits, so every benchmark works in the same
  // folder and the million-row files outlive the benchmark that first needed them.
  static const ScratchFolder scratch;
  return scratch.path;
}

// Makes the same record for the same device and second each time, so the history and the plain
// table get equal rows. Decoding happens here too, which keeps it out of the save benchmarks'
// timings: they build their rows before starting the clock.
PendingRecord record_at(int device, int second) {
  std::vector<unsigned char> bytes(qv520::kRecordLength, 0);
  // The device number goes into the first four bytes, lowest byte first: device 42 gives 42, 0, 0,
  // 0.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(device >> (8 * i));
  // The first reading cycles from 1500 to 1599 with the second, the last depends on the device
  // alone: device 42 at second 5,005 reads 1505, -1000 and 3042.5. Over the whole history
  // avg(val_0500) is therefore 1549.5 and max(val_0504) is 3100.5.
  const float values[] = {1500.0f + static_cast<float>(second % 100), -1000.0f,
                          3000.5f + static_cast<float>(device)};
  // Copies the three floats as one block in the machine's own byte order; this relies on the
  // readings lying next to each other in the record. Bytes not written here or above stay zero.
  std::memcpy(bytes.data() + qv520::kVal0500Offset, values, sizeof values);
  const auto received = smd::records::SystemClock::time_point(
      std::chrono::milliseconds(kStartMs + std::int64_t{second} * 1000));
  PendingRecord r;
  r.data_id = static_cast<std::uint32_t>(device);
  r.record_type = kQV520RecordType;
  r.time = smd::records::clock_text(received);
  r.record.assign(bytes.begin(), bytes.end());
  r.received_at_ms = kStartMs + std::int64_t{second} * 1000;
  const smd::records::PublishedRecord published =
      smd::records::decode_record(r.data_id, r.record_type, bytes.data(), bytes.size(), received);
  r.format = published.format;
  // insert_plain binds these one per column, so their order has to be that of the format's
  // value_columns().
  r.values = published.values;
  r.decoded = true;
  return r;
}

// Rows in batches of kBatch, second by second, every device each second.
template <class Save>
void each_batch(int seconds_of_history, Save save) {
  std::vector<PendingRecord> batch;
  for (int second = 0; second < seconds_of_history; ++second) {
    for (int device = 1; device <= kDevices; ++device) {
      batch.push_back(record_at(device, second));
      if (batch.size() == kBatch) {
        // The callee gets a reference to a vector that is emptied right afterwards, so one that
        // wants to keep the rows must copy them, as the save benchmark does.
        save(batch);
        batch.clear();
      }
    }
  }
  // Ten seconds fill a batch exactly, so nothing is left over for 10,000 or 1,000 seconds; a
  // length that is not a multiple of ten ends with a shorter batch.
  if (!batch.empty()) save(batch);
}

// Owns one connection, in WAL mode with synchronous NORMAL so that the plain table's commits are
// held to the same sync mode as the history's. Statements must be finalized before it goes out of
// scope, because sqlite3_close refuses to close a connection that still has some.
struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const std::string& path) {
    sqlite3_open(path.c_str(), &handle);
    sqlite3_exec(handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
  }
  ~Db() { sqlite3_close(handle); }
  void exec(const std::string& sql) const {
    char* error = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before it is freed and the exception
      // carries the copy.
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + text);
    }
  }
};

// The plain reference: the view's columns as a table of its own (every
// reading typed, the record's bytes), indexed on the device and instant.
std::string plain_schema() {
  std::string columns;
  for (const std::string& c : smd::records::record_formats().front().value_columns()) {
    // rfind with position 0 tests for the prefix only: a column starting with val_ becomes REAL,
    // the rest INTEGER. The names are quoted so that one that is also an SQL keyword would still
    // work.
    columns += ", \"" + c + "\" " + (c.rfind("val_", 0) == 0 ? "REAL" : "INTEGER");
  }
  // insert_plain fills the columns by position, so a column added or moved here has to be changed
  // there as well.
  return "CREATE TABLE plain (row_id INTEGER PRIMARY KEY, data_id INTEGER, time TEXT,"
         " time_ms INTEGER" +
         columns +
         ", record BLOB);"
         "CREATE INDEX plain_by_device_time ON plain (data_id, time_ms);";
}

// Writes one batch as one transaction, so the caller's batch size decides the number of commits.
// The batch must not be empty, since its first row tells how many value columns there are.
// Preparing the statement is part of each call and so of the time measured around it.
void insert_plain(Db& db, const std::vector<PendingRecord>& batch) {
  const std::size_t n = batch.front().values.size();
  std::string sql = "INSERT INTO plain VALUES (NULL, ?, ?, ?";
  // Runs once more than there are values, the extra placeholder being for the record's bytes. With
  // 3 values the parameters are 1 to 3 for device, text and instant, 4 to 6 for the values and 7
  // for the blob.
  for (std::size_t v = 0; v <= n; ++v) sql += ", ?";
  sql += ")";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &insert, nullptr);
  // Takes the write lock at once instead of at the first insert.
  db.exec("BEGIN IMMEDIATE");
  for (const PendingRecord& r : batch) {
    sqlite3_bind_int64(insert, 1, r.data_id);
    // SQLITE_STATIC makes SQLite use the row's own memory without a copy; the row stays alive and
    // unchanged until its step is done.
    sqlite3_bind_text(insert, 2, r.time.data(), static_cast<int>(r.time.size()), SQLITE_STATIC);
    // Rounded down to the whole second: an instant ending in 5999 ms is stored as one ending in
    // 5000. The instant must be set.
    sqlite3_bind_int64(insert, 3, *r.received_at_ms / 1000 * 1000);
    for (std::size_t v = 0; v < n; ++v) {
      // Every value is bound as a double; SQLite's INTEGER affinity turns the whole ones back into
      // integers in the columns declared so.
      sqlite3_bind_double(insert, static_cast<int>(4 + v), r.values[v]);
    }
    sqlite3_bind_blob(insert, static_cast<int>(4 + n), r.record.data(),
                      static_cast<int>(r.record.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  db.exec("COMMIT");
  sqlite3_finalize(insert);
}

// Both million-row files, made once for the query benchmarks.
struct MillionRows {
  std::string history = folder() + "/history.db";
  std::string plain = folder() + "/plain.db";
  MillionRows() {
    {
      // The inner scope ends the store's life before the plain file is built, so the two files are
      // written one after the other.
      auto store = HistoryStore::open(history, HistoryStore::Sync::normal);
      each_batch(kSecondsOfHistory,
                 [&](const std::vector<PendingRecord>& batch) { store->save_batch(batch, 5000); });
    }
    Db db(plain);
    db.exec(plain_schema());
    each_batch(kSecondsOfHistory,
               [&](const std::vector<PendingRecord>& batch) { insert_plain(db, batch); });
  }
};

// The first caller pays for building both files. The benchmarks call it ahead of their timing
// loop, so that cost stays out of the figures.
const MillionRows& million_rows() {
  static const MillionRows rows;
  return rows;
}

// Times only the stepping through the rows; opening and preparing come before the clock starts.
// Each call has a new connection, so it finds no pages cached by an earlier call's connection.
double query_seconds(const std::string& path, const std::string& sql) {
  Db db(path);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.handle));
  }
  const auto started = Clock::now();
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // Columns count from 0, so this reads the second one and the query must select at least two.
    benchmark::DoNotOptimize(sqlite3_column_double(statement, 1));
  }
  const double elapsed = seconds(Clock::now() - started);
  sqlite3_finalize(statement);
  return elapsed;
}

void BM_AggregateOverTheViewVsPlainTable(benchmark::State& state) {
  const MillionRows& rows = million_rows();
  std::vector<double> view, plain, ratios;
  for (auto _ : state) {
    // The two queries run back to back in each iteration and are divided pair by pair, so a slow
    // spell of the machine tends to hit both sides. The library's own time covers both together;
    // the counters hold the separate figures.
    const double v = query_seconds(
        rows.history, "SELECT count(*), avg(val_0500), max(val_0504) FROM qv520_records");
    const double p =
        query_seconds(rows.plain, "SELECT count(*), avg(val_0500), max(val_0504) FROM plain");
    view.push_back(v);
    plain.push_back(p);
    ratios.push_back(v / p);
  }
  state.counters["view_ms"] = median(view) * 1e3;
  state.counters["plain_ms"] = median(plain) * 1e3;
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_AggregateOverTheViewVsPlainTable)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_OneSecondOfOneDeviceVsIndexedPlainTable(benchmark::State& state) {
  const MillionRows& rows = million_rows();
  const auto store = HistoryStore::open_read_only(rows.history);
  const std::int64_t second = kStartMs + 5000 * 1000;  // in the middle of the history
  std::vector<double> history, plain, ratios;
  for (auto _ : state) {
    std::size_t found = 0;
    auto started = Clock::now();
    // Records lie 1,000 ms apart, so a span reaching 999 ms past the second holds exactly one
    // record of the device.
    store->stream(42u, std::nullopt, {second, second + 999},
                  [&](const smd::store::StoredRecord& row) {
                    benchmark::DoNotOptimize(row.record.data());
                    ++found;
                  });
    const double h = seconds(Clock::now() - started);
    // Without this check a read that found nothing would pass as a very fast one.
    if (found != 1) state.SkipWithError("the second did not hold one record");
    const double p = query_seconds(
        rows.plain,
        "SELECT row_id, data_id, time, record FROM plain WHERE data_id = 42 AND time_ms"
        " BETWEEN " +
            std::to_string(second) + " AND " + std::to_string(second + 999));
    history.push_back(h);
    plain.push_back(p);
    ratios.push_back(h / p);
  }
  state.counters["history_us"] = median(history) * 1e6;
  state.counters["plain_us"] = median(plain) * 1e6;
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_OneSecondOfOneDeviceVsIndexedPlainTable)
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// One device's whole history: what the chart's and the CSV's reads add to
// reading the rows alone.
template <class Made>
void versus_bare_stream(benchmark::State& state, Made made) {
  const MillionRows& rows = million_rows();
  const auto store = HistoryStore::open_read_only(rows.history);
  // The last record is at second 9,999, one second before the end of the range, so all 10,000 rows
  // fall inside it.
  const smd::store::TimeRange range{kStartMs, kStartMs + std::int64_t{kSecondsOfHistory} * 1000};
  std::vector<double> made_s, bare_s, ratios;
  for (auto _ : state) {
    auto started = Clock::now();
    // The callable must read device 42 over this range and return how many rows it read, since
    // that number is compared with the bare stream's count below.
    const std::size_t made_rows = made(*store, range);
    const double m = seconds(Clock::now() - started);
    std::size_t bare_rows = 0;
    started = Clock::now();
    store->stream(42u, std::nullopt, range, [&](const smd::store::StoredRecord& row) {
      benchmark::DoNotOptimize(row.record.data());
      ++bare_rows;
    });
    const double b = seconds(Clock::now() - started);
    if (made_rows != bare_rows || bare_rows != kSecondsOfHistory) {
      state.SkipWithError("not every row of the device was read");
    }
    made_s.push_back(m);
    bare_s.push_back(b);
    ratios.push_back(m / b);
  }
  state.counters["made_ms"] = median(made_s) * 1e3;
  state.counters["bare_ms"] = median(bare_s) * 1e3;
  state.counters["ratio"] = median(ratios);
}

void BM_ChartOfOneDeviceVsBareStream(benchmark::State& state) {
  versus_bare_stream(state, [](const HistoryStore& store, const smd::store::TimeRange& range) {
    const std::optional<smd::status::ChartBuckets> chart =
        smd::status_api::thinned_history(store, 42u, range, [] { return true; });
    benchmark::DoNotOptimize(chart->buckets().size());
    // The number of rows that went into the chart, not of its buckets: the caller expects all
    // 10,000.
    return chart->rows();
  });
}
BENCHMARK(BM_ChartOfOneDeviceVsBareStream)->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_CsvOfOneDeviceVsBareStream(benchmark::State& state) {
  versus_bare_stream(state, [](const HistoryStore& store, const smd::store::TimeRange& range) {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    store.stream(42u, std::nullopt, range, [&](const smd::store::StoredRecord& row) {
      // Each line is built in full and then dropped, only its length being kept, so the figure
      // holds the making of the text and no output.
      bytes += (smd::status_api::record_of_row(row).csv_row() + "\n").size();
      ++lines;
    });
    benchmark::DoNotOptimize(bytes);
    return lines;
  });
}
BENCHMARK(BM_CsvOfOneDeviceVsBareStream)->Iterations(9)->Unit(benchmark::kMillisecond);

// 100,000 rows each way, in batches of 1,000, the same sync mode (NORMAL).
void BM_SaveRateVsBareInsertLoop(benchmark::State& state) {
  constexpr int kSeconds = 1000;  // x 100 devices
  std::vector<double> store_rate, bare_rate, ratios;
  int run = 0;
  for (auto _ : state) {
    // A new number for each iteration gives both sides new, empty files, so no iteration inserts
    // into tables grown by the one before.
    const std::string suffix = std::to_string(run++);
    auto store =
        HistoryStore::open(folder() + "/save-" + suffix + ".db", HistoryStore::Sync::normal);
    std::vector<std::vector<PendingRecord>> batches;
    // All 100 batches are built and copied before the clock starts, so only the saving is timed.
    each_batch(kSeconds, [&](const std::vector<PendingRecord>& b) { batches.push_back(b); });
    auto started = Clock::now();
    for (const auto& b : batches) store->save_batch(b, 5000);
    const double s = seconds(Clock::now() - started);
    Db db(folder() + "/bare-" + suffix + ".db");
    db.exec(plain_schema());
    started = Clock::now();
    for (const auto& b : batches) insert_plain(db, b);
    const double b = seconds(Clock::now() - started);
    store_rate.push_back(kSeconds * kDevices / s);
    bare_rate.push_back(kSeconds * kDevices / b);
    // A ratio of times, the inverse of the ratio of rates: 2 means the store saves half as many
    // rows per second as the bare loop.
    ratios.push_back(s / b);
  }
  state.counters["store_rows_per_s"] = median(store_rate);
  state.counters["bare_rows_per_s"] = median(bare_rate);
  state.counters["time_ratio"] = median(ratios);
}
BENCHMARK(BM_SaveRateVsBareInsertLoop)->Iterations(5)->Unit(benchmark::kMillisecond);

// One row per commit, as the writer commits a few slow devices: what each
// commit costs beyond the rows themselves (the file's size checked before
// and after), the same sync mode (NORMAL), so no disk flush hides it.
void BM_SingleRowCommitsVsBareInsertLoop(benchmark::State& state) {
  constexpr int kRows = 3000;
  std::vector<double> ratios, store_us, bare_us;
  int run = 0;
  for (auto _ : state) {
    const std::string suffix = std::to_string(run++);
    std::vector<std::vector<PendingRecord>> rows;
    // Goes through the devices second by second: row 0 is device 1 at second 0, row 99 device 100
    // at second 0, row 100 device 1 at second 1. No device gets the same second twice.
    for (int i = 0; i < kRows; ++i) rows.push_back({record_at(1 + i % kDevices, i / kDevices)});
    auto store =
        HistoryStore::open(folder() + "/single-" + suffix + ".db", HistoryStore::Sync::normal);
    auto started = Clock::now();
    for (const auto& row : rows) store->save_batch(row, 5000);
    const double s = seconds(Clock::now() - started);
    Db db(folder() + "/single-bare-" + suffix + ".db");
    db.exec(plain_schema());
    started = Clock::now();
    // Each call prepares, begins and commits for its single row, so the bare side also makes 3,000
    // separate commits.
    for (const auto& row : rows) insert_plain(db, row);
    const double b = seconds(Clock::now() - started);
    // Seconds for the whole run to microseconds per commit: 0.15 s over 3,000 rows is 50.
    store_us.push_back(s / kRows * 1e6);
    bare_us.push_back(b / kRows * 1e6);
    ratios.push_back(s / b);
  }
  state.counters["store_us_per_commit"] = median(store_us);
  state.counters["bare_us_per_commit"] = median(bare_us);
  state.counters["time_ratio"] = median(ratios);
}
BENCHMARK(BM_SingleRowCommitsVsBareInsertLoop)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
