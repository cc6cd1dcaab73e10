// smd-host run with --history, as an operator runs it: the size bound held
// while devices poll back to back, one host per history database, the
// database deleted under a running host, and --restore that passes over a
// damaged newest row and marks what it republished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publish/mqtt_publisher.h"
#include "records/published_record.h"
#include "store/history_store.h"
#include "store/outbox.h"
#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"

namespace {

using namespace smd::store;
using namespace smd::publish;
using namespace smd_test;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Simulated devices 1..`devices`, each on its own pty, polled back to back
// in their own mode; `root_keys` are set on the config beside the devices.
std::string simulator_config(int devices,
                             const Json::Value& root_keys = Json::Value(Json::objectValue)) {
  host_config::HostConfig config;
  for (int id = 1; id <= devices; ++id) {
    Json::Value& device = config.add(host_config::device(
        id, host_config::simulator(SMD_SOURCE_DIR "/examples/qv520-registers.json"), 0));
    device.removeMember("setting");
  }
  for (const std::string& key : root_keys.getMemberNames()) config.root()[key] = root_keys[key];
  return config.text();
}

std::int64_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// The peak resident size of `smd-host history --db DB ARGS > /dev/null`, in
// kB; 0 when it did not run or failed.
long history_peak_kb(const std::string& db, std::vector<std::string> args) {
  args.insert(args.begin(), {SMD_HOST_EXECUTABLE, "history", "--db", db});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn: nothing that allocates runs between fork and exec in this
  // threaded process.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // A sanitizer build keeps freed memory aside (its quarantine), which
  // would count every row printed as held.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string(*variable).rfind("ASAN_OPTIONS=", 0) != 0) variables.emplace_back(*variable);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  variables.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                      (asan != nullptr && *asan != '\0' ? ":" : "") + "quarantine_size_mb=0");
  std::vector<char*> env;
  for (std::string& variable : variables) env.push_back(variable.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int failure = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return 0;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 0;
  }
  return usage.ru_maxrss;
}

class HistoryHost : public ::testing::Test {
 protected:
  std::vector<std::string> run_args(const std::string& config_text,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"run",
                                     "--config",
                                     folder_.write("config.json", config_text),
                                     "--history",
                                     db_,
                                     "--records",
                                     folder_.file("records.jsonl")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // 0 until the host has made the file and its layout.
  bool made() {
    return std::filesystem::exists(db_) && select_text(db_, "PRAGMA user_version") != Rows{{"0"}};
  }
  std::int64_t rows() {
    return made() ? std::stoll(select_text(db_, "SELECT count(*) FROM records")[0][0]) : 0;
  }
  std::int64_t oldest_row() {
    return made()
               ? std::stoll(select_text(db_, "SELECT coalesce(min(row_id), 0) FROM records")[0][0])
               : 0;
  }
  TempFolder folder_{"history-host"};
  std::string db_ = folder_.file("history.db");
};

// With a reader beside the host, as an operator's `history` queries are: a
// read keeps the log from being started over, so it grows past its
// allowance unless the writer waits the reader out.
TEST_F(HistoryHost, SizeBoundHoldsWhileDevicesPollBackToBack) {
  constexpr std::int64_t kBound = 4 << 20;
  Json::Value bounded;
  bounded["history"]["maxSize"] = "4MB";
  HostProcess host(folder_, run_args(simulator_config(4, bounded)));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      if (made()) select_text(db_, "SELECT count(*), sum(length(record)) FROM records");
    }
  });
  struct Joined {
    std::atomic<bool>& flag;
    std::thread& thread;
    void now() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
    ~Joined() { now(); }
  } joined{reading, reader};
  std::int64_t largest = 0;
  // Until the bound has had to remove rows several times over.
  ASSERT_TRUE(eventually(
      [&] {
        largest = std::max(largest, file_size(db_) + file_size(db_ + "-wal"));
        return oldest_row() > 50000;
      },
      120s))
      << host.err();
  // And through one more removal by the bound, sampled as it happens.
  const std::int64_t oldest = oldest_row();
  ASSERT_TRUE(eventually(
      [&] {
        largest = std::max(largest, file_size(db_) + file_size(db_ + "-wal"));
        return oldest_row() > oldest;
      },
      120s))
      << host.err();
  // The reader ends first: the last connection to close checkpoints the
  // log away, and the checks below would wait for it.
  joined.now();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait(), 0) << host.err();
  largest = std::max(largest, file_size(db_) + file_size(db_ + "-wal"));
  EXPECT_LE(largest, kBound) << "db " << file_size(db_) << " wal " << file_size(db_ + "-wal");
  EXPECT_EQ(integrity_check(db_), "ok");
  // The newest rows are the ones kept.
  const Rows newest =
      select_text(db_, "SELECT max(seq) - min(seq) + 1 = count(*) FROM records GROUP BY data_id");
  for (const auto& device : newest) EXPECT_EQ(device[0], "1");
}

TEST_F(HistoryHost, ASecondHostOnTheSameHistoryIsRefusedNamingTheHolder) {
  HostProcess first(folder_, run_args(simulator_config(1)));
  ASSERT_TRUE(eventually([&] { return rows() > 0; })) << first.err();
  TempFolder other("history-host");
  HostProcess second(other, {"run", "--config", other.write("config.json", simulator_config(1)),
                             "--history", db_, "--rounds", "5"});
  EXPECT_EQ(second.wait(), 2);
  const std::string err = second.err();
  EXPECT_NE(err.find(db_), std::string::npos) << err;
  EXPECT_NE(err.find("pid " + std::to_string(first.pid())), std::string::npos) << err;
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST_F(HistoryHost, ADatabaseDeletedUnderTheRunIsNoticedAndFailsIt) {
  HostProcess host(folder_, run_args(simulator_config(1)));
  ASSERT_TRUE(eventually([&] { return rows() > 10; })) << host.err();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_ + suffix);
  ASSERT_TRUE(eventually([&] { return host.err().find("was deleted") != std::string::npos; }))
      << host.err();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait(), 1) << host.err();
  EXPECT_NE(host.err().find("neither kept nor sent upstream"), std::string::npos) << host.err();
}

// The lock is on the database file itself: a stray rm of the file that
// names the holder lets no second host in, check still names the one
// there, and the lock leaves SQLite's own locks alone (the host saves on,
// another program reads along).
TEST_F(HistoryHost, RemovingTheLockFileLetsNoSecondHostIn) {
  HostProcess first(folder_, run_args(simulator_config(1)));
  ASSERT_TRUE(eventually([&] { return rows() > 0; })) << first.err();
  ASSERT_TRUE(std::filesystem::remove(db_ + ".lock"));
  TempFolder other("history-host");
  const std::string config = other.write("config.json", simulator_config(1));
  HostProcess checked(other, {"check", "--no-trace", "--config", config, "--history", db_});
  EXPECT_EQ(checked.wait(), 2) << checked.out();
  EXPECT_NE(checked.out().find("in use by another smd-host (pid " + std::to_string(first.pid())),
            std::string::npos)
      << checked.out();
  HostProcess second(other, {"run", "--config", config, "--history", db_, "--rounds", "5"});
  EXPECT_EQ(second.wait(), 2) << second.err();
  EXPECT_NE(second.err().find("in use by another smd-host (pid " + std::to_string(first.pid())),
            std::string::npos)
      << second.err();
  const std::int64_t before = rows();
  EXPECT_TRUE(eventually([&] { return rows() > before + 3; })) << first.err();
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(integrity_check(db_), "ok");
}

// Cut short under the run (rows lost, the file damaged): noticed, named,
// and the run fails, as when the file is deleted.
TEST_F(HistoryHost, ADatabaseTruncatedUnderTheRunIsNoticedAndFailsIt) {
  // A file of some size to begin with: a first run's rows, checkpointed into
  // it at that run's end. The second run's rows then wait in the log, and
  // the file is cut while no checkpoint of the run is writing into it (one
  // under way would grow it back: a cut within one can go unseen).
  {
    Json::Value each_commit;
    each_commit["history"]["commitIntervalMs"] = 0;
    HostProcess first(folder_, run_args(simulator_config(1, each_commit), {"--rounds", "200"}));
    ASSERT_EQ(first.wait(), 0) << first.err();
  }
  ASSERT_GE(file_size(db_), 8192);
  const std::int64_t before = rows();
  host_config::HostConfig config;
  config.add(host_config::device(
      1, host_config::simulator(SMD_SOURCE_DIR "/examples/qv520-registers.json"), 10));
  HostProcess host(folder_, run_args(config.text()));
  ASSERT_TRUE(eventually([&] { return rows() > before + 10; })) << host.err();
  ASSERT_EQ(::truncate(db_.c_str(), 0), 0);
  ASSERT_TRUE(eventually([&] {
    return host.err().find("history database " + db_ + " was truncated") != std::string::npos;
  })) << host.err();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait(), 1) << host.err();
}

// Rows a restore must pass over: another device's bytes, and a record cut short.
TEST_F(HistoryHost, RestorePassesOverADamagedNewestRowAndMarksWhatItRepublished) {
  const std::vector<unsigned char> good = record_bytes(1, 4242);
  {
    auto store = HistoryStore::open(db_);
    ASSERT_TRUE(store->save(1, kQV520RecordType, kSavedTime, good.data(), good.size()));  // seq 1
    const std::vector<unsigned char> foreign = record_bytes(77, 1);
    ASSERT_TRUE(store->save(1, kQV520RecordType, kSavedTime, foreign.data(), foreign.size()));
    ASSERT_TRUE(store->save(1, kQV520RecordType, kSavedTime, good.data(), 50));  // seq 3
  }
  HostProcess host(folder_, run_args(simulator_config(1), {"--rounds", "2", "--restore"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::string err = host.err();
  EXPECT_NE(err.find("seq 3"), std::string::npos) << err;
  EXPECT_NE(err.find("seq 2"), std::string::npos) << err;
  EXPECT_NE(err.find("restoring saved record seq 1"), std::string::npos) << err;

  std::istringstream lines(read_file(folder_.file("records.jsonl")));
  std::string line;
  Json::Value restored;
  while (std::getline(lines, line)) {
    Json::Value value;
    std::istringstream(line) >> value;
    if (value["type"] == "record" && value["restored"] == true) restored = value;
  }
  ASSERT_TRUE(restored.isObject()) << read_file(folder_.file("records.jsonl"));
  EXPECT_EQ(restored["dataId"], 1);
  EXPECT_EQ(restored["regs_0101"][0], 4242);
  // Every record of the run carries the device's own data id.
  EXPECT_EQ(select_text(db_,
                        "SELECT count(*) FROM records WHERE seq > 3 AND "
                        "substr(hex(record), 1, 8) <> '01000000'"),
            (Rows{{"0"}}));
  // Saved as a row of its own, marked and naming the row it came from.
  EXPECT_EQ(select_text(db_, "SELECT seq, restored, restored_from_seq FROM records WHERE restored"),
            (Rows{{"4", "1", "1"}}));

  // Upward it says so too, with the row it came from.
  const std::vector<OutboxRow> sent = Outbox::open(db_)->rows_after(1, 3, 1);
  ASSERT_EQ(sent.size(), 1u);
  Json::Value payload;
  std::istringstream(mqtt_record_payload(1, sent[0].seq, sent[0])) >> payload;
  EXPECT_EQ(payload["restored"], true) << payload;
  EXPECT_EQ(payload["restoredFrom"], 1) << payload;
  EXPECT_EQ(payload["seq"], 4) << payload;
}

// Through a real broker: the restored record arrives marked, naming the
// row it came from; the polled ones do not carry the mark.
TEST_F(HistoryHost, ARestoredRecordArrivesUpstreamMarked) {
  const std::vector<unsigned char> good = record_bytes(1, 4242);
  {
    auto store = HistoryStore::open(db_);
    ASSERT_TRUE(store->save(1, kQV520RecordType, kSavedTime, good.data(), good.size()));
    Outbox::open(db_)->save_progress({{1, 1}});  // that one was delivered before
  }
  TempFolder broker_folder("history-host-broker");
  MosquittoBroker broker(broker_folder.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/1/record"}, "restore-subscriber");
  ASSERT_TRUE(subscriber.wait_subscribed());
  Json::Value publish;
  publish["publish"]["mqtt"]["host"] = "127.0.0.1";
  publish["publish"]["mqtt"]["port"] = broker.port();
  publish["publish"]["mqtt"]["clientId"] = "restore-test";
  HostProcess host(folder_, run_args(simulator_config(1, publish), {"--rounds", "3", "--restore"}));
  ASSERT_TRUE(eventually([&] { return subscriber.count() >= 4; })) << host.err();
  EXPECT_EQ(host.wait(), 0) << host.err();
  std::size_t marked = 0;
  for (const ReceivedMessage& message : subscriber.messages()) {
    Json::Value value;
    std::istringstream(message.payload) >> value;
    if (value["seq"] == 2) {
      EXPECT_EQ(value["restored"], true) << message.payload;
      EXPECT_EQ(value["restoredFrom"], 1) << message.payload;
      EXPECT_EQ(value["regs_0101"][0], 4242) << message.payload;
      ++marked;
    } else {
      EXPECT_FALSE(value.isMember("restored")) << message.payload;
      EXPECT_FALSE(value.isMember("restoredFrom")) << message.payload;
    }
  }
  EXPECT_EQ(marked, 1u);
}

// `history` hands each row from the database to the output: what it holds
// does not grow with the rows it prints. A spawned child's peak counts the
// memory of this process when it was spawned (the two share it until the
// exec), so this process stays small: a thousand rows saved through the
// store, copied a hundred times over in SQL.
TEST_F(HistoryHost, HistoryStreamsRowsInsteadOfHoldingThemAll) {
  constexpr int kSaved = 1000;
  constexpr int kCopies = 100;  // 100,000 rows, over 20 MB, were they all held
  {
    auto store = HistoryStore::open(db_, HistoryStore::Sync::normal);
    std::vector<PendingRecord> batch;
    const std::vector<unsigned char> bytes = record_bytes(1, 1);
    for (int i = 0; i < kSaved; ++i) {
      batch.push_back(
          pending_record(1 + i % 10, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
    }
    ASSERT_EQ(store->save_batch(batch, 5000).outcome, HistoryStore::BatchResult::Outcome::saved);
  }
  std::string columns;
  std::string copied;
  for (const auto& row :
       select_text(db_, "SELECT name FROM pragma_table_info('records') WHERE name != 'row_id'")) {
    const std::string name = '"' + row[0] + '"';
    columns += (columns.empty() ? "" : ", ") + name;
    copied += (copied.empty() ? "" : ", ") +
              (row[0] == "seq" ? "seq + " + std::to_string(kSaved) + " * n" : name);
  }
  run_sql(db_, "WITH RECURSIVE copy(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM copy WHERE n < " +
                   std::to_string(kCopies - 1) + ") INSERT INTO records (" + columns + ") SELECT " +
                   copied + " FROM records, copy ORDER BY n, row_id");
  ASSERT_EQ(select_text(db_, "SELECT count(*) FROM records"),
            (Rows{{std::to_string(kSaved * kCopies)}}));
  // Against the same command printing one row, in the same build.
  const long one = history_peak_kb(db_, {"--last", "1"});
  const long all = history_peak_kb(db_, {});
  ASSERT_GT(one, 0);
  ASSERT_GT(all, 0);
  EXPECT_LT(all - one, 8 * 1024) << "kB resident: " << all << " printing all, " << one
                                 << " printing one";
}

}  // namespace
