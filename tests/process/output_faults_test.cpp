// smd-host's outputs when they fail: a reader that goes away, a full device,
// a full disk, a history database that is read-only or locked by another
// process, a FIFO nobody reads. Each run polls the built-in simulator; the
// host must keep its records whole, count and report every line or row it
// could not write, reflect that in its exit status, and refuse a bad
// output before it creates any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <linux/capability.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "records/record_time.h"
#include "store/history_store.h"
#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/posix_regex.h"
#include "support/qv520_round_image.h"
#include "support/run_tool.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using smd::store::HistoryStore;
using smd::store::StoredRecord;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_strict_json(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  return reader->parse(line.data(), line.data() + line.size(), &value, &errors) && value.isObject();
}

// Every line whole JSON, the text ending with a newline.
void expect_whole_json_lines(const std::string& text, const std::string& what) {
  ASSERT_FALSE(text.empty()) << what;
  EXPECT_EQ(text.back(), '\n') << what << " ends in the middle of a line";
  for (const std::string& line : lines_of(text)) {
    EXPECT_TRUE(is_strict_json(line)) << what << ": not a whole JSON line: " << line;
  }
}

// The record bytes of the history, oldest first.
std::vector<std::string> history_records(const std::string& path) {
  std::vector<std::string> bytes;
  for (const StoredRecord& row :
       HistoryStore::open_read_only(path)->query(std::nullopt, std::nullopt)) {
    bytes.push_back(row.record);
  }
  return bytes;
}

std::vector<std::string> published_records(const std::string& text) {
  std::vector<std::string> bytes;
  for (const std::string& line : lines_of(text)) {
    if (std::optional<Record> record = parse_record_line(line)) {
      bytes.emplace_back(record->bytes.begin(), record->bytes.end());
    }
  }
  return bytes;
}

// Each device's records in order (devices on different buses save in their
// own order, not in one order across devices), as counts and the first
// difference rather than thousands of bytes.
void expect_same_records_per_device(const std::vector<std::string>& saved,
                                    const std::vector<std::string>& published) {
  const auto by_device = [](const std::vector<std::string>& records) {
    std::map<std::uint8_t, std::vector<std::string>> devices;
    for (const std::string& r : records) devices[static_cast<std::uint8_t>(r.at(0))].push_back(r);
    return devices;
  };
  const auto saved_by_device = by_device(saved);
  const auto published_by_device = by_device(published);
  EXPECT_EQ(saved.size(), published.size());
  ASSERT_EQ(saved_by_device.size(), published_by_device.size());
  for (const auto& [device, records] : published_by_device) {
    const std::vector<std::string>& rows = saved_by_device.at(device);
    ASSERT_EQ(rows.size(), records.size()) << "device " << int(device);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(rows[i] == records[i]) << "device " << int(device) << ", record " << i;
    }
  }
}

// Root writes into any file whatever its mode bits; without this capability
// it is bound by them like any other user.
void drop_permission_override() {
  if (geteuid() == 0) prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
}

class OutputFaults : public ::testing::Test {
 protected:
  OutputFaults() { folder_.write("registers.json", register_file()); }

  // `devices` simulator devices, data ids from 7 on, polled every `poll_ms`.
  std::string config(int devices = 1, int poll_ms = 10) {
    HostConfig config;
    for (int i = 0; i < devices; ++i)
      config.add(device(7 + i, simulator("registers.json"), poll_ms));
    // A commit each time the writer wakes: these runs last a second or
    // two, and the faults must meet the writer while the buses poll.
    config.root()["history"]["commitIntervalMs"] = 0;
    return config.write(folder_);
  }
  std::string path(const std::string& name) const { return folder_.file(name); }

  TempFolder folder_;
};

// `run ... --records f --history db | head -1`: nothing but records may
// reach standard output, so a reader that is gone costs nothing when the
// records go elsewhere.
TEST_F(OutputFaults, ClosedStandardOutputDoesNotStopPollingWhenRecordsGoElsewhere) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the reader is gone before the host starts
  HostProcess host(folder_,
                   {"run", "--config", config(2), "--rounds", "6", "--records", path("r.jsonl"),
                    "--history", path("h.db")},
                   [&] { dup2(fds[1], STDOUT_FILENO); });
  close(fds[1]);
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::vector<std::string> records = published_records(read_file(path("r.jsonl")));
  EXPECT_EQ(records.size(), 12u);
  expect_same_records_per_device(history_records(path("h.db")), records);
}

// The records are the standard output and its reader takes one line and
// leaves: the run ends by itself, with a message and status 1, after saving
// every record it published, the one the reader got included.
TEST_F(OutputFaults, RecordStreamClosedByItsReaderEndsTheRunAfterSavingWhatWasPublished) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  HostProcess host(folder_,
                   {"run", "--config", config(2), "--rounds", "100000", "--history", path("h.db")},
                   [&] {
                     dup2(fds[1], STDOUT_FILENO);
                     close(fds[0]);
                     close(fds[1]);
                   });
  close(fds[1]);
  std::string first_line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') first_line += c;
  close(fds[0]);

  ASSERT_EQ(host.wait(), 1) << host.err();
  const std::string err = host.err();
  EXPECT_NE(err.find("standard output: closed by its reader"), std::string::npos) << err;
  EXPECT_TRUE(is_strict_json(first_line)) << first_line;
  const std::vector<std::string> saved = history_records(path("h.db"));
  ASSERT_FALSE(saved.empty()) << err;
  if (const std::optional<Record> record = parse_record_line(first_line)) {
    const std::string bytes(record->bytes.begin(), record->bytes.end());
    EXPECT_NE(std::find(saved.begin(), saved.end(), bytes), saved.end()) << first_line;
  }
}

// A device that takes nothing: every record line fails, polling and saving
// go on, and the run says so and ends with status 1.
TEST_F(OutputFaults, FullDeviceIsCountedReportedAndEndsWithStatusOne) {
  HostProcess host(folder_, {"run", "--config", config(), "--rounds", "4", "--records", "/dev/full",
                             "--history", path("h.db")});
  ASSERT_EQ(host.wait(), 1) << host.err();
  const std::string err = host.err();
  EXPECT_NE(err.find("records file /dev/full: cannot write lines: No space left on device"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("records file /dev/full: 5 of 5 lines not written"), std::string::npos)
      << err;  // the online status and four records
  EXPECT_EQ(history_records(path("h.db")).size(), 4u);
}

// A file size limit fails writes past it as a full disk does (EFBIG instead
// of ENOSPC, and a short write first): the file keeps whole lines only.
TEST_F(OutputFaults, FullDiskLeavesOnlyWholeLinesAndEndsWithStatusOne) {
  constexpr rlim_t kLimit = 8 * 1024;  // room for about ten record lines
  HostProcess host(
      folder_, {"run", "--config", config(), "--rounds", "40", "--records", path("r.jsonl")}, [&] {
        rlimit limit{kLimit, kLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
      });
  ASSERT_EQ(host.wait(), 1) << host.err();
  const std::string text = read_file(path("r.jsonl"));
  EXPECT_LE(text.size(), kLimit);
  expect_whole_json_lines(text, "records file");
  const std::size_t written = lines_of(text).size();
  EXPECT_GE(written, 5u);
  const std::string err = host.err();
  EXPECT_NE(err.find("records file " + path("r.jsonl") + ": " + std::to_string(41 - written) +
                     " of 41 lines not written"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("device 7: 40 rounds completed"), std::string::npos) << err;
}

// A history database that cannot take rows is refused at start (status 2),
// before the records file or the device log exists.
TEST_F(OutputFaults, BadHistoryDatabaseIsRefusedBeforeAnyOutputExists) {
  const std::string read_only = path("read-only.db");
  HistoryStore::open(read_only);
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  const std::string not_sqlite = folder_.write("notes.db", std::string(4096, 'x'));
  struct Case {
    std::string db;
    std::string message;
  };
  const Case cases[] = {
      {read_only, "history database " + read_only + ": read-only"},
      {path("no-such-dir/h.db"), "history database " + path("no-such-dir/h.db")},
      {not_sqlite, "history database " + not_sqlite},
  };
  for (const Case& c : cases) {
    HostProcess host(folder_,
                     {"run", "--config", config(), "--rounds", "2", "--records", path("r.jsonl"),
                      "--device-log", path("device.log"), "--history", c.db},
                     drop_permission_override);
    EXPECT_EQ(host.wait(), 2) << c.db << ": " << host.err();
    EXPECT_NE(host.err().find(c.message), std::string::npos) << host.err();
    EXPECT_FALSE(std::filesystem::exists(path("r.jsonl"))) << c.db;
    EXPECT_FALSE(std::filesystem::exists(path("device.log"))) << c.db;
  }
}

// A device or a FIFO named as the history is refused with check's reason
// before SQLite makes its journal beside it (/dev/null-journal, mode 0666,
// for everyone to write) or waits on the FIFO.
TEST_F(OutputFaults, HistoryThatIsNoRegularFileIsRefusedWithNothingMadeBesideIt) {
  const std::string fifo = path("history.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> beside = {"-journal", "-wal", "-shm", ".lock", ".reserve"};
  for (const std::string& db : {std::string("/dev/null"), fifo}) {
    SCOPED_TRACE(db);
    std::vector<std::string> there_before;
    for (const std::string& suffix : beside) {
      if (std::filesystem::exists(db + suffix)) there_before.push_back(db + suffix);
    }
    HostProcess host(folder_, {"run", "--config", config(), "--rounds", "2", "--records",
                               path("r.jsonl"), "--history", db});
    const int status = host.wait(std::chrono::seconds(20));
    if (status == -1) host.signal(SIGTERM);
    EXPECT_EQ(status, 2) << host.err();
    EXPECT_NE(host.err().find("history database " + db +
                              ": not a regular file; name an SQLite database file"),
              std::string::npos)
        << host.err();
    for (const std::string& suffix : beside) {
      const std::string side = db + suffix;
      if (std::find(there_before.begin(), there_before.end(), side) != there_before.end()) continue;
      EXPECT_FALSE(std::filesystem::exists(side)) << side << " was made";
      std::filesystem::remove(side);  // never leave one in /dev
    }
    EXPECT_FALSE(std::filesystem::exists(path("r.jsonl")));
  }
}

// A FIFO nobody reads is refused at once (start-up used to wait for a reader
// with the stop signals blocked), and takes the new database away with it;
// with a reader it carries the records.
TEST_F(OutputFaults, FifoWithoutAReaderIsRefusedAndWithOneCarriesTheRecords) {
  const std::string fifo = path("records.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    HostProcess host(folder_, {"run", "--config", config(), "--rounds", "2", "--records", fifo,
                               "--history", path("h.db")});
    const int status = host.wait(std::chrono::seconds(20));
    if (status == -1) host.signal(SIGTERM);
    ASSERT_EQ(status, 2) << host.err();
    EXPECT_NE(host.err().find("records file " + fifo + ": a FIFO with no reader"),
              std::string::npos)
        << host.err();
    EXPECT_FALSE(std::filesystem::exists(path("h.db")));
  }
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  HostProcess host(folder_, {"run", "--config", config(), "--rounds", "3", "--records", fifo});
  std::string text;
  char buffer[4096];
  eventually([&] {
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return published_records(text).size() == 3;
  });
  close(reader);
  EXPECT_EQ(host.wait(), 0) << host.err();
  EXPECT_EQ(published_records(text).size(), 3u);
}

// Another process holds the database's write lock: once the writer has met
// it, rounds go on at their pace (the saving waits, not the buses), and once
// the lock is released every record is saved.
TEST_F(OutputFaults, LockedHistoryDatabaseStallsNoBusAndLosesNoRow) {
  HostProcess host(folder_, {"run", "--config", config(2, 20), "--rounds", "150", "--records",
                             path("r.jsonl"), "--history", path("h.db")});
  ASSERT_TRUE(eventually([&] { return count_records(path("r.jsonl")) >= 4; })) << host.err();

  smd_test::ExclusiveLock other(path("h.db"));
  ASSERT_TRUE(other.held()) << other.error();
  ASSERT_TRUE(eventually([&] {
    return host.err().find("locked by another connection") != std::string::npos;
  })) << host.err();
  // The writer waits for the lock from here on. At 20 ms two devices make
  // 20 rounds in a fifth of a second; a bus waiting for the lock gets one or
  // two.
  const std::size_t before = count_records(path("r.jsonl"));
  eventually([&] { return count_records(path("r.jsonl")) - before >= 20; });
  const std::size_t during = count_records(path("r.jsonl")) - before;
  ASSERT_TRUE(other.release());

  EXPECT_GE(during, 20u) << host.err();
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::vector<std::string> records = published_records(read_file(path("r.jsonl")));
  EXPECT_EQ(records.size(), 300u);
  expect_same_records_per_device(history_records(path("h.db")), records);
  EXPECT_NE(host.err().find("locked by another connection"), std::string::npos) << host.err();
}

// `run ... | jq .`: standard output is JSON lines only; the devices' own
// text is on standard error as whole lines, or in the device log.
TEST_F(OutputFaults, StandardOutputIsJsonLinesOnlyAndJqReadsIt) {
  {
    HostProcess host(folder_, {"run", "--config", config(2), "--rounds", "3"});
    ASSERT_EQ(host.wait(), 0) << host.err();
    const std::string out = path("host-out.txt");
    expect_whole_json_lines(read_file(out), "standard output");
    const ToolRun jq = run_tool(folder_, {"jq", "-e", ".dataId", out});
    EXPECT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(lines_of(jq.out).size(), lines_of(read_file(out)).size());
    const std::string err = host.err();
    EXPECT_NE(err.find(" info device 7: InitSetting 7 b_mode_:1\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" info device 8: InitSetting 8 b_mode_:1\n"), std::string::npos) << err;
    // A line a device prints every round is said when it starts, then counted.
    const PosixRegex said(R"(^[^ ]+ info device ([78]): rvSize is 0( \(([0-9]+) more times\))?$)");
    std::map<std::string, int> starts;
    for (const std::string& line : lines_of(err)) {
      if (line.find("rvSize") == std::string::npos) continue;
      const auto match = said.groups(line);
      ASSERT_TRUE(match) << line;
      if (!(*match)[2]) ++starts[*(*match)[1]];
    }
    EXPECT_EQ(starts, (std::map<std::string, int>{{"7", 1}, {"8", 1}})) << err;
  }
  HostProcess host(folder_, {"run", "--config", config(2), "--rounds", "3", "--device-log",
                             path("device.log"), "--log-level", "error"});
  ASSERT_EQ(host.wait(), 0) << host.err();
  expect_whole_json_lines(host.out(), "standard output");
  EXPECT_EQ(host.err(), "");  // no console text, and the summaries are below "error"
  // In the device log each line carries its time and device, and a line
  // repeated every round is written once and counted: 2 devices x 3 rounds.
  const std::vector<std::string> device_log = lines_of(read_file(path("device.log")));
  std::map<std::string, int> rounds_seen;
  for (const std::string& line : device_log) {
    const std::size_t text = line.find(": rvSize is 0");
    if (text == std::string::npos) continue;
    const std::string device =
        line.substr(line.find(" device ") + 1, text - line.find(" device ") - 1);
    const std::string rest = line.substr(text + 13);
    rounds_seen[device] += rest.empty() ? 1 : std::stoi(rest.substr(2));
  }
  EXPECT_EQ(rounds_seen, (std::map<std::string, int>{{"device 7", 3}, {"device 8", 3}}))
      << read_file(path("device.log"));
  int occurrences = 0;
  for (const auto& seen : rounds_seen) occurrences += seen.second;
  EXPECT_EQ(occurrences, 6);
}

// Every record line says when the host received it (milliseconds and
// offset) beside the device's own whole-second time, which is unchanged.
TEST_F(OutputFaults, RecordLinesSayWhenTheHostReceivedThem) {
  HostProcess host(folder_, {"run", "--config", config(2), "--rounds", "3"});
  ASSERT_EQ(host.wait(), 0) << host.err();
  int records = 0;
  for (const std::string& line : lines_of(host.out())) {
    Json::Value value;
    std::istringstream(line) >> value;
    if (value["type"].asString() != "record") continue;
    ++records;
    const std::string received = value["receivedAt"].asString();
    ASSERT_EQ(received.size(), std::string("2026-12-18T16:00:58.123+01:00").size()) << line;
    EXPECT_EQ(received[19], '.') << line;
    const std::string time = value["time"].asString();
    EXPECT_EQ(time.size(), std::string("2026-12-18T16:00:58+01:00").size()) << line;
    const std::optional<std::int64_t> received_ms = smd::records::parse_time_text(received);
    const std::optional<std::int64_t> stamp_ms = smd::records::parse_time_text(time);
    ASSERT_TRUE(received_ms && stamp_ms) << line;
    // The stamp is taken when the round ends, in whole seconds; the host
    // receives the record right after.
    EXPECT_GE(*received_ms, *stamp_ms) << line;
    EXPECT_LT(*received_ms - *stamp_ms, 5000) << line;
  }
  EXPECT_EQ(records, 6);
}

}  // namespace
