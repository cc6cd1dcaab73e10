// smd-host run as a service is driven by signals: SIGINT and SIGTERM stop
// it (a second one ends a stop that is stuck), SIGHUP reads the config
// again. A reload keeps the devices it leaves unchanged polling as they were,
// stops the removed ones after saving their rows, starts the added ones, and
// refuses a config that `run` would refuse without touching the running set.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/qv520_round_image.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;

// The register file each test writes into its folder.
const std::string kRegisters = "registers.json";

// The history's seq values of one device, in the order they were saved.
std::vector<std::int64_t> saved_seqs(const std::string& db, std::uint32_t data_id) {
  std::vector<std::int64_t> seqs;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return seqs;
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(handle, "SELECT seq FROM records WHERE data_id = ?1 ORDER BY row_id", -1,
                     &select, nullptr);
  sqlite3_bind_int64(select, 1, data_id);
  while (sqlite3_step(select) == SQLITE_ROW) seqs.push_back(sqlite3_column_int64(select, 0));
  sqlite3_finalize(select);
  sqlite3_close(handle);
  return seqs;
}

std::size_t count_of(const std::vector<Record>& records, std::uint32_t data_id) {
  return static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [&](const Record& r) { return r.data_id == data_id; }));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class RunSignals : public ::testing::Test {
 protected:
  RunSignals() { folder_.write("registers.json", register_file()); }

  std::string config() const { return folder_.file("host.json"); }
  std::string records() const { return folder_.file("records.jsonl"); }
  std::string history() const { return folder_.file("history.db"); }
  void write_config(const std::string& text) const { folder_.write("host.json", text); }
  void write_config(const HostConfig& config) const { config.write(folder_); }
  std::vector<std::string> run_args(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"run",     "--config",  config(), "--records",
                                     records(), "--history", history()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::size_t records_of(std::uint32_t data_id) const {
    return count_of(read_records(records()), data_id);
  }
  // Sends SIGHUP and waits for the reload's verdict; returns stderr after it.
  std::string reload(HostProcess& host, const std::string& verdict) const {
    const std::size_t before = occurrences(host.err(), verdict);
    host.signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return occurrences(host.err(), verdict) > before; }))
        << host.err();
    return host.err();
  }

  TempFolder folder_{"smd-signals"};
};

// Device 7 is left as it was, 8 removed, 9 added, 10 changed (its
// interval): 7 goes on with the same simulated line (its rounds go on
// counting) and the same controller (it never reports online again), its
// rows numbered without a gap; 8's rows are all saved and it publishes
// nothing after the reload; 9 polls; 10 is set up anew (online again).
TEST_F(RunSignals, ReloadKeepsUnchangedDevicesAndStopsAndStartsTheOthers) {
  write_config(
      HostConfig({device(7, simulator(kRegisters), 20), device(8, simulator(kRegisters), 20),
                  device(10, simulator(kRegisters), 20)}));
  HostProcess host(folder_, run_args());
  ASSERT_TRUE(eventually([&] { return records_of(7) >= 3 && records_of(8) >= 3; })) << host.err();

  write_config(
      HostConfig({device(7, simulator(kRegisters), 20), device(9, simulator(kRegisters), 20),
                  device(10, simulator(kRegisters), 30)}));
  const std::string err = reload(host, "reloaded");
  EXPECT_NE(err.find("1 device(s) kept, 1 changed, 1 added, 1 removed; buses: 1 restarted, 1 "
                     "started, 1 stopped"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("device 8: "), std::string::npos) << err;
  EXPECT_NE(err.find("; removed by the reload"), std::string::npos) << err;
  EXPECT_NE(err.find("; changed by the reload, set up anew"), std::string::npos) << err;
  // Device 8's last round may still be on its way to the records file when
  // the verdict is written: count its records once 7 has gone on for three
  // rounds, then let 7 poll three more, in which 8 must write nothing.
  std::size_t of_7 = records_of(7);
  ASSERT_TRUE(eventually([&] { return records_of(9) >= 3 && records_of(7) >= of_7 + 3; }))
      << host.err();
  const std::size_t of_8 = records_of(8);
  of_7 = records_of(7);
  ASSERT_TRUE(eventually([&] { return records_of(7) >= of_7 + 3; })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.err();

  const std::vector<Record> all = read_records(records());
  EXPECT_EQ(count_of(all, 8), of_8) << "device 8 published after it was removed";
  std::vector<std::uint64_t> rounds_of_7;
  for (const Record& r : all) {
    if (r.data_id == 7) rounds_of_7.push_back(record_round(r.bytes));
  }
  for (std::size_t i = 1; i < rounds_of_7.size(); ++i) {
    EXPECT_EQ(rounds_of_7[i], rounds_of_7[i - 1] + 1) << "device 7 lost or repeated a round";
  }
  const std::string text = read_file(records());
  EXPECT_EQ(occurrences(text, R"({"type":"status","dataId":7,"status":"online")"), 1u) << text;
  EXPECT_EQ(occurrences(text, R"({"type":"status","dataId":10,"status":"online")"), 2u) << text;

  const std::vector<std::int64_t> seqs = saved_seqs(history(), 7);
  ASSERT_EQ(seqs.size(), count_of(all, 7));
  for (std::size_t i = 0; i < seqs.size(); ++i)
    EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(saved_seqs(history(), 8).size(), of_8);
  EXPECT_EQ(saved_seqs(history(), 9).size(), count_of(all, 9));
  EXPECT_NE(host.err().find("device 8: "), std::string::npos) << host.err();
}

// A device the reload sets up anew (its interval changed) takes up the alarm
// its rows left raised, as at start-up: the alarm is raised once, not again
// by the first round after the reload.
TEST_F(RunSignals, AnAlarmStillRaisedIsNotRaisedAgainByAReload) {
  HostConfig below_limit({device(7, simulator(kRegisters), 20)});
  below_limit.device_at(0)["signals"]["val_0500"]["low"] = 1000000;
  write_config(below_limit);
  HostProcess host(folder_, run_args());
  const auto raised = [&] {
    std::size_t n = 0;
    std::istringstream lines(read_file(records()));
    for (std::string line; std::getline(lines, line);) {
      n += line.find(R"("signal":"val_0500")") != std::string::npos &&
           line.find(R"("alarm":"raise")") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return raised() == 1; })) << host.err();

  below_limit.device_at(0)["pollIntervalMs"] = 30;
  write_config(below_limit);
  const std::string err = reload(host, "reloaded");
  EXPECT_NE(err.find("0 device(s) kept, 1 changed, 0 added, 0 removed"), std::string::npos) << err;
  const std::size_t before = records_of(7);
  ASSERT_TRUE(eventually([&] { return records_of(7) >= before + 3; })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.err();
  EXPECT_EQ(raised(), 1u) << read_file(records());
}

// A reload waits for the rows of the devices it sets up anew before they
// take up their alarm states, but with the history locked by another
// program, that wait is bounded once for the whole reload, not per device:
// twenty devices with limits are set up anew well within the bound of one
// wait each, and the stop asked for after it is honoured.
TEST_F(RunSignals, AReloadOverALockedHistoryWaitsOnceNotPerDevice) {
  HostConfig config;
  for (int id = 1; id <= 20; ++id) {
    config.add(device(id, simulator(kRegisters), 20))["signals"]["val_0500"]["low"] = 1000000;
  }
  write_config(config);
  HostProcess host(folder_, run_args());
  ASSERT_TRUE(eventually([&] { return records_of(20) >= 2; })) << host.err();
  smd_test::ExclusiveLock other(history());
  ASSERT_TRUE(other.held()) << other.error();
  ASSERT_TRUE(eventually([&] {
    return host.err().find("locked by another connection") != std::string::npos;
  })) << host.err();

  for (Json::ArrayIndex i = 0; i < 20; ++i) config.device_at(i)["pollIntervalMs"] = 30;
  write_config(config);
  host.signal(SIGHUP);
  // One wait for the writer is 2 s; twenty of them would be 40.
  EXPECT_TRUE(eventually([&] { return host.err().find("reloaded") != std::string::npos; },
                         std::chrono::seconds(15)))
      << host.err();
  ASSERT_TRUE(other.release());
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

// A device joins a simulated line shared with device 7: that bus is
// restarted, and 7 on it keeps its controller and schedule (one online
// status, its seq without a gap).
TEST_F(RunSignals, ReloadRestartsABusWhoseDevicesChangeKeepingTheUnchangedOnes) {
  write_config(HostConfig({device(7, simulator(kRegisters, "a", 7), 20)}));
  HostProcess host(folder_, run_args());
  ASSERT_TRUE(eventually([&] { return records_of(7) >= 3; })) << host.err();

  write_config(HostConfig({device(7, simulator(kRegisters, "a", 7), 20),
                           device(8, simulator(kRegisters, "a", 8), 20)}));
  const std::string err = reload(host, "reloaded");
  EXPECT_NE(
      err.find("1 device(s) kept, 0 changed, 1 added, 0 removed; buses: 1 restarted, 0 started, "
               "0 stopped"),
      std::string::npos)
      << err;
  const std::size_t of_7 = records_of(7);
  ASSERT_TRUE(eventually([&] { return records_of(8) >= 3 && records_of(7) >= of_7 + 3; }))
      << host.err();
  host.signal(SIGINT);
  ASSERT_EQ(host.wait(), 0) << host.err();

  const std::string text = read_file(records());
  EXPECT_EQ(occurrences(text, R"({"type":"status","dataId":7,"status":"online")"), 1u) << text;
  const std::vector<std::int64_t> seqs = saved_seqs(history(), 7);
  for (std::size_t i = 0; i < seqs.size(); ++i)
    EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
}

// What a reload must refuse, and a word of the reason it gives.
struct Refusal {
  const char* name;
  // The whole new config file; "PLUGIN" stands for the plug-in's path,
  // "TESTPLUGINS" for the test plug-ins' folder.
  const char* config;
  const char* reason;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class ReloadRefusal : public RunSignals, public ::testing::WithParamInterface<Refusal> {};

// The running device polls on as if nothing happened, and the run ends as
// it would have.
TEST_P(ReloadRefusal, LeavesTheRunningDevicesAsTheyWere) {
  write_config(HostConfig({device(7, simulator(kRegisters), 20)}));
  HostProcess host(folder_, run_args());
  ASSERT_TRUE(eventually([&] { return records_of(7) >= 3; })) << host.err();

  std::string text = GetParam().config;
  for (const auto& [mark, path] :
       {std::pair<std::string, std::string>{"TESTPLUGINS", SMD_TEST_PLUGIN_DIR},
        {"PLUGIN", SMD_PLUGIN_PATH}}) {
    const std::size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), path);
  }
  write_config(text);
  const std::string err = reload(host, "reload refused");
  EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
  const std::size_t of_7 = records_of(7);
  ASSERT_TRUE(eventually([&] { return records_of(7) >= of_7 + 3; })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.err();
  EXPECT_EQ(host.err().find("reloaded"), std::string::npos) << host.err();
  const std::string records_text = read_file(records());
  EXPECT_EQ(occurrences(records_text, R"({"type":"status","dataId":7,"status":"online")"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadRefusal,
    ::testing::Values(
        Refusal{"SyntaxError", R"({"plugin": "PLUGIN", "devices": [)", "config file"},
        Refusal{"UnknownKey",
                R"({"plugin": "PLUGIN", "devices": [{"dataId": 7, "pollIntervalMs": 20,
                    "transport": {"kind": "simulator", "registers": "registers.json"},
                    "colour": "red"}]})",
                "colour"},
        Refusal{"MissingRegisterFile",
                R"({"plugin": "PLUGIN", "devices": [{"dataId": 9,
                    "transport": {"kind": "simulator", "registers": "missing.json"}}]})",
                "missing.json"},
        Refusal{
            "AnotherPlugin",
            R"({"plugin": "TESTPLUGINS/no_entry_plugin.so", "devices": [{"dataId": 7, "pollIntervalMs": 20,
                    "transport": {"kind": "simulator", "registers": "registers.json"},
                    "setting": {"appSetting": {"b_mode": "1"}}}]})",
            "\"plugin\" changed"}),
    [](const ::testing::TestParamInfo<Refusal>& test) { return std::string(test.param.name); });

// The summary's rate is rounds per time between round starts: N rounds at
// an interval are 1 / interval, not N / (N - 1) intervals (2.00 and 5.55
// rounds/s for the cases below). A loaded machine starts each round a little
// late, which can only lower the rate.
struct RateCase {
  int rounds;
  int interval_ms;
  double rate;
};

void PrintTo(const RateCase& c, std::ostream* out) {
  *out << c.rounds << " rounds at " << c.interval_ms << " ms";
}

// The rate in the summary line of device `data_id`, or -1 when it has none.
double summary_rate(const std::string& err, std::uint32_t data_id) {
  const std::size_t line = err.find("device " + std::to_string(data_id) + ": ");
  if (line == std::string::npos) return -1;
  const std::size_t end = err.find(" rounds/s", line);
  const std::size_t start = err.rfind("; ", end);
  if (end == std::string::npos || start == std::string::npos || start < line) return -1;
  return std::stod(err.substr(start + 2, end - start - 2));
}

class SummaryRate : public RunSignals, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SummaryRate, IsTheRateTheDeviceWasPolledAt) {
  write_config(HostConfig({device(7, simulator(kRegisters), GetParam().interval_ms)}));
  HostProcess host(folder_, run_args({"--rounds", std::to_string(GetParam().rounds)}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  const double rate = summary_rate(host.err(), 7);
  EXPECT_LE(rate, GetParam().rate * 1.01) << host.err();
  EXPECT_GE(rate, GetParam().rate * 0.85) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Cases, SummaryRate,
                         ::testing::Values(RateCase{2, 1000, 1.0}, RateCase{10, 200, 5.0}),
                         [](const ::testing::TestParamInfo<RateCase>& test) {
                           return std::to_string(test.param.rounds) + "RoundsAt" +
                                  std::to_string(test.param.interval_ms) + "ms";
                         });

// A stop that cannot finish (the history database stays locked by another
// process, so the last rows wait for it) is ended by a second SIGTERM at
// once, by that signal, instead of after the writer's 10 s.
TEST_F(RunSignals, ASecondStopSignalEndsAStopThatIsStuck) {
  write_config(HostConfig({device(7, simulator(kRegisters), 20)}));
  HostProcess host(folder_, run_args());
  ASSERT_TRUE(eventually([&] { return records_of(7) >= 2; })) << host.err();
  smd_test::ExclusiveLock other(history());
  ASSERT_TRUE(other.held()) << other.error();
  ASSERT_TRUE(eventually([&] {
    return host.err().find("locked by another connection") != std::string::npos;
  })) << host.err();
  host.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return host.err().find("stopping;") != std::string::npos; }))
      << host.err();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(std::chrono::seconds(8)), -1);
  EXPECT_EQ(host.end_signal(), SIGTERM) << host.err();
}

}  // namespace
