// The status page's week chart of one device on a fleet of 100 and of
// 1,000 devices, a week of one record a minute each (1,008,000 and
// 10,080,000 rows), against a bare reference measured in the same run: the
// same device's rows of the week read from a plain SQLite table of the same
// rows indexed on (data_id, time_ms). Beside it, the chart thinned from the
// rows as it was before the minute summary (the instant's index, every
// device's entries of the week), against the same reference.
//
// The summary's read depends on the span's minutes only; the reference
// reads the device's rows, so at a record a second each it would read 60 x
// as many and the ratio would be that much lower.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv520/qv520_record_layout.h"
#include "records/record_time.h"
#include "status_api/history_chart.h"
#include "store/history_store.h"
#include "timing.h"

namespace {

using bench::Clock;
using bench::median;
using bench::seconds;
using smd::store::HistoryStore;
using smd::store::PendingRecord;

constexpr int kMinutesOfHistory = 7 * 24 * 60;
constexpr std::int64_t kStartMs = 1797552000000;  // 2026-12-18T00:00:00Z
constexpr std::uint32_t kCharted = 42;
constexpr std::size_t kBatch = 5000;

struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "smd-chart-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// Device d is read at second d % 60 of each minute, as a bus's round does.
std::int64_t time_of(int device, int minute) {
  return kStartMs + std::int64_t{minute} * 60000 + (device % 60) * 1000;
}

float reading(int device, int minute, int signal) {
  return static_cast<float>((minute * 7 + device * 3 + signal) % 1000) * 0.5f;
}

PendingRecord record_at(int device, int minute) {
  std::vector<unsigned char> bytes(qv520::kRecordLength, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(device >> (8 * i));
  const float values[] = {reading(device, minute, 0), reading(device, minute, 1),
                          reading(device, minute, 2)};
  std::memcpy(bytes.data() + qv520::kVal0500Offset, values, sizeof values);
  const auto at =
      smd::records::SystemClock::time_point(std::chrono::milliseconds(time_of(device, minute)));
  return smd::store::pending_record(static_cast<std::uint32_t>(device), kQV520RecordType,
                                    smd::records::clock_text(at), bytes.data(), bytes.size());
}

struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const std::string& path) {
    sqlite3_open(path.c_str(), &handle);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  }
  ~Db() { sqlite3_close(handle); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  void exec(const std::string& sql) const {
    char* error = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + text);
    }
  }
};

// The fleet's week in the history and in the plain table, made once per size.
struct Fleet {
  ScratchFolder folder;
  std::string history = folder.path + "/history.db";
  std::string plain = folder.path + "/plain.db";
  explicit Fleet(int devices) {
    {
      auto store = HistoryStore::open(history, HistoryStore::Sync::normal);
      std::vector<PendingRecord> batch;
      for (int minute = 0; minute < kMinutesOfHistory; ++minute) {
        for (int device = 1; device <= devices; ++device) {
          batch.push_back(record_at(device, minute));
          if (batch.size() == kBatch) {
            store->save_batch(batch, 5000);
            batch.clear();
          }
        }
      }
      if (!batch.empty()) store->save_batch(batch, 5000);
      store->checkpoint(true);
    }
    Db db(plain);
    db.exec(
        "CREATE TABLE plain (row_id INTEGER PRIMARY KEY, data_id INTEGER, time_ms INTEGER,"
        " val_0500 REAL, val_0502 REAL, val_0504 REAL);"
        "CREATE INDEX plain_by_device_time ON plain (data_id, time_ms);");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.handle, "INSERT INTO plain VALUES (NULL, ?, ?, ?, ?, ?)", -1, &insert,
                       nullptr);
    db.exec("BEGIN");
    for (int minute = 0; minute < kMinutesOfHistory; ++minute) {
      for (int device = 1; device <= devices; ++device) {
        sqlite3_bind_int(insert, 1, device);
        sqlite3_bind_int64(insert, 2, time_of(device, minute));
        for (int s = 0; s < 3; ++s) sqlite3_bind_double(insert, 3 + s, reading(device, minute, s));
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
    }
    db.exec("COMMIT");
    sqlite3_finalize(insert);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
};

// The device's rows of the chart's span, every reading read.
std::size_t bare_scan(const std::string& plain, std::int64_t since, std::int64_t until) {
  Db db(plain);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db.handle,
                     "SELECT time_ms, val_0500, val_0502, val_0504 FROM plain"
                     " WHERE data_id = ?1 AND time_ms >= ?2 AND time_ms < ?3",
                     -1, &q, nullptr);
  sqlite3_bind_int(q, 1, static_cast<int>(kCharted));
  sqlite3_bind_int64(q, 2, since);
  sqlite3_bind_int64(q, 3, until);
  std::size_t rows = 0;
  double sum = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    sum += sqlite3_column_double(q, 1) + sqlite3_column_double(q, 2) + sqlite3_column_double(q, 3);
    benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
    ++rows;
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(q);
  return rows;
}

void BM_WeekChartVsBareScanOfTheDevicesRows(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const Fleet fleet(devices);
  // "Now" is the end of the week, inside a minute.
  const smd::store::TimeRange week{kStartMs + 30000, kStartMs + 7 * 86400000LL + 29999};
  std::vector<double> chart_s, rows_s, bare_s, ratios, rows_ratios;
  for (auto _ : state) {
    const auto store = HistoryStore::open_read_only(fleet.history);
    auto started = Clock::now();
    const std::optional<smd::status::ChartBuckets> chart =
        smd::status_api::thinned_history(*store, kCharted, week, [] { return true; });
    const double c = seconds(Clock::now() - started);

    smd::status::ChartBuckets from_rows = smd::status_api::chart_parts(week);
    started = Clock::now();
    smd::status_api::thin_rows(*store, kCharted, from_rows, [] { return true; });
    const double r = seconds(Clock::now() - started);

    started = Clock::now();
    const std::size_t bare_rows = bare_scan(fleet.plain, chart->since_ms(), chart->until_ms());
    const double b = seconds(Clock::now() - started);
    if (!chart || chart->rows() != bare_rows || from_rows.rows() != bare_rows) {
      state.SkipWithError("the charts and the scan did not count the same rows");
    }
    chart_s.push_back(c);
    rows_s.push_back(r);
    bare_s.push_back(b);
    ratios.push_back(c / b);
    rows_ratios.push_back(r / b);
  }
  state.counters["devices"] = devices;
  state.counters["chart_ms"] = median(chart_s) * 1e3;
  state.counters["bare_ms"] = median(bare_s) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["from_rows_ms"] = median(rows_s) * 1e3;
  state.counters["from_rows_ratio"] = median(rows_ratios);
}
BENCHMARK(BM_WeekChartVsBareScanOfTheDevicesRows)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
