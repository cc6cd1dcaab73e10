// smd-host polling the built-in QV520 simulator end to end, over a pty (RTU
// framing and CRC) and over TCP on 127.0.0.1: every published record must
// equal the simulator's registers of one round, decoded, also while the
// simulator misbehaves; history survives a restart and a kill -9.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv520/fixed_point.h"
#include "qv520/qv520_record_layout.h"
#include "records/record_time.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "store/history_store.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/qv520_round_image.h"
#include "support/run_tool.h"
#include "support/scoped_time_zone.h"

namespace {

using host_config::HostConfig;
using smd::sim::FaultPlan;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;

// Every record must be the image of one round, decoded; rounds only go
// forward within a device. Returns the rounds seen.
std::vector<std::uint64_t> expect_records_match(const RegisterImage& image,
                                                const std::vector<Record>& records) {
  std::vector<std::uint64_t> rounds;
  std::map<std::uint32_t, std::uint64_t> last_round;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    EXPECT_EQ(r.bytes.size(), qv520::kRecordLength) << "record " << i;
    if (r.bytes.size() != qv520::kRecordLength) continue;
    const std::uint64_t round = record_round(r.bytes);
    const std::vector<unsigned char> expected = expected_record(image, r.data_id, round);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r.bytes.begin()))
        << "record " << i << " of device " << r.data_id << " is not round " << round
        << " of the register image";
    if (last_round.count(r.data_id) != 0) {
      EXPECT_GT(round, last_round[r.data_id]) << "record " << i;
    }
    last_round[r.data_id] = round;
    rounds.push_back(round);
  }
  return rounds;
}

// Every line of a records file, parsed; a line that is not JSON fails the test.
std::vector<Json::Value> json_lines(const std::string& path) {
  std::vector<Json::Value> values;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::istringstream in(line);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << line;
    values.push_back(value);
  }
  return values;
}

// A device polled every `poll_ms` that goes offline after three failed
// rounds and is tried again 50 ms later, so offline states show quickly.
Json::Value device(int data_id, Json::Value transport, int poll_ms = 10) {
  Json::Value entry = host_config::device(data_id, std::move(transport), poll_ms);
  entry["offlineAfterFailures"] = 3;
  entry["offlineRetryMs"] = 50;
  return entry;
}

class RuntimeEndToEnd : public ::testing::Test {
 protected:
  RuntimeEndToEnd()
      : registers_(folder_.write("registers.json", register_file())),
        image_(RegisterImage::load(registers_)) {}

  std::unique_ptr<QV520Simulator> serve_pty() {
    return QV520Simulator::serve_pty(image_, 1, folder_.file("line"));
  }
  std::vector<std::string> run_args(const HostConfig& config,
                                    const std::vector<std::string>& more) {
    std::vector<std::string> args = {
        "run", "--config", config.write(folder_), "--records", records(), "--history", history()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string records() const { return folder_.file("records.jsonl"); }
  std::string history() const { return folder_.file("history.db"); }

  TempFolder folder_;
  std::string registers_;
  RegisterImage image_;
};

// Two devices sharing one line, one of them polled back to back (interval
// 0): each record is one whole round of the simulator's registers, and
// every round is in the history too.
TEST_F(RuntimeEndToEnd, RtuRoundsOverAPtyEqualTheRegisters) {
  const std::string line = folder_.file("line");
  auto simulator = QV520Simulator::serve_pty({{1, image_}, {2, image_}}, line);
  HostProcess host(folder_, run_args(HostConfig({device(7, host_config::rtu_line(line)),
                                                 device(8, host_config::rtu_line(line, 2), 0)}),
                                     {"--rounds", "6"}));
  ASSERT_EQ(host.wait(), 0) << host.err();

  const std::vector<Record> records = read_records(this->records());
  ASSERT_EQ(records.size(), 12u) << host.err();
  expect_records_match(image_, records);
  EXPECT_EQ(
      std::count_if(records.begin(), records.end(), [](const Record& r) { return r.data_id == 8; }),
      6);

  const auto store = smd::store::HistoryStore::open_read_only(history());
  const std::vector<smd::store::StoredRecord> rows = store->query(std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), records.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].record, std::string(records[i].bytes.begin(), records[i].bytes.end())) << i;
    EXPECT_EQ(rows[i].time, records[i].time) << i;
  }
  const std::string err = host.err();
  EXPECT_NE(err.find("device 7: 6 rounds completed, 0 failed"), std::string::npos) << err;
  EXPECT_NE(err.find("device 8: 6 rounds completed, 0 failed"), std::string::npos) << err;
}

TEST_F(RuntimeEndToEnd, TcpRoundsOnLoopbackEqualTheRegisters) {
  auto simulator = QV520Simulator::serve_tcp(image_, 3, "127.0.0.1", 0);
  Json::Value transport = host_config::tcp("127.0.0.1", simulator->tcp_port(), 3);
  transport["timeoutMs"] = 200;
  HostProcess host(folder_, run_args(HostConfig({device(9, transport)}), {"--rounds", "5"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::vector<Record> records = read_records(this->records());
  ASSERT_EQ(records.size(), 5u) << host.err();
  const std::vector<std::uint64_t> rounds = expect_records_match(image_, records);
  EXPECT_EQ(rounds.front(), 0u);
}

// A device whose peer goes away fails first on a read of the open connection,
// then on every connect: the offline status names the failure that made it
// offline, the latest one, not the first of the run.
TEST_F(RuntimeEndToEnd, OfflineStatusNamesTheLatestFailure) {
  auto simulator = QV520Simulator::serve_tcp(image_, 1, "127.0.0.1", 0);
  Json::Value transport = host_config::tcp("127.0.0.1", simulator->tcp_port());
  transport["timeoutMs"] = 200;
  transport["retries"] = 0;
  HostProcess host(folder_, run_args(HostConfig({device(9, transport)}), {}));
  ASSERT_TRUE(eventually([&] { return read_records(this->records()).size() >= 3; })) << host.err();
  simulator->stop();
  const std::string offline = R"({"type":"status","dataId":9,"status":"offline")";
  ASSERT_TRUE(eventually([&] {
    return read_file(this->records()).find(offline) != std::string::npos;
  })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.err();

  std::string status_line;
  std::istringstream lines(read_file(this->records()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(offline, 0) == 0) status_line = line;
  }
  EXPECT_NE(status_line.find("cannot open"), std::string::npos) << status_line;
}

// The alarm events the lines of a records file show for one signal, in order.
std::vector<std::string> alarm_events(const std::string& path, const std::string& signal) {
  std::vector<std::string> events;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"signal\":\"" + signal + "\"") == std::string::npos) continue;
    if (line.find("\"alarm\":\"raise\"") != std::string::npos) events.push_back("raise");
    if (line.find("\"alarm\":\"clear\"") != std::string::npos) events.push_back("clear");
  }
  return events;
}

float val_0504_of(const Record& record) {
  float value = 0;
  std::memcpy(&value, record.bytes.data() + qv520::kVal0504Offset, sizeof value);
  return value;
}

// The in-process simulator (register path relative to the config) polls on
// its own bus while a device on a missing port fails: one message for the
// port, an offline status, and no delay for the healthy device. Its signal
// val_0504 moves across a configured high limit, raising and clearing alarms.
TEST_F(RuntimeEndToEnd, InProcessSimulatorKeepsPollingNextToADeadPort) {
  constexpr float kHigh = 3000.3f;
  HostConfig config({device(7, host_config::simulator("registers.json")),
                     device(8, host_config::rtu_line(folder_.file("no-such-tty")))});
  config.device_at(0)["signals"]["val_0504"]["high"] = 3000.3;
  HostProcess host(folder_, run_args(config, {"--rounds", "8"}));
  // The dead port's device completed no round: the run failed, and says why.
  ASSERT_EQ(host.wait(), 1) << host.err();
  EXPECT_NE(host.err().find("device devices[1] (dataId 8): no round completed; last cause: serial "
                            "port " +
                            folder_.file("no-such-tty") + ": cannot open"),
            std::string::npos)
      << host.err();

  const std::vector<Record> records = read_records(this->records());
  ASSERT_EQ(records.size(), 8u);
  expect_records_match(image_, records);
  for (const Record& r : records) EXPECT_EQ(r.data_id, 7u);
  std::vector<std::string> expected_events;
  bool high = false;
  for (const Record& r : records) {
    if ((val_0504_of(r) > kHigh) == high) continue;
    high = !high;
    expected_events.push_back(high ? "raise" : "clear");
  }
  EXPECT_FALSE(expected_events.empty());
  EXPECT_EQ(alarm_events(this->records(), "val_0504"), expected_events);

  // While polling, that is; the run's closing line repeats the last cause.
  const std::string all_err = host.err();
  const std::string err = all_err.substr(0, all_err.find("no round completed"));
  // Said by the bus, once; the device's offline warning names it as its cause.
  const std::string cannot_open =
      "warn serial port " + folder_.file("no-such-tty") + ": cannot open";
  const std::size_t first = err.find(cannot_open);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(cannot_open, first + 1), std::string::npos)
      << "reported more than once: " << err;
  EXPECT_NE(all_err.find("device 8: 0 rounds completed, 8 failed"), std::string::npos) << all_err;
  EXPECT_NE(read_file(this->records()).find(R"({"type":"status","dataId":8,"status":"offline")"),
            std::string::npos);
}

// An alarm still raised when a run ends is not raised again by the next run
// on the same history: the reading stays below its limit throughout, so the
// upstream sees one raise and no clear.
TEST_F(RuntimeEndToEnd, AnAlarmStillRaisedIsNotRaisedAgainAfterARestart) {
  HostConfig below_limit({device(7, host_config::simulator("registers.json"))});
  below_limit.device_at(0)["signals"]["val_0500"]["low"] = 1000000;
  const std::string config = below_limit.write(folder_);
  std::vector<std::vector<std::string>> events;
  for (const std::string& records : {folder_.file("first.jsonl"), folder_.file("second.jsonl")}) {
    HostProcess host(folder_, {"run", "--config", config, "--records", records, "--history",
                               history(), "--rounds", "3"});
    ASSERT_EQ(host.wait(), 0) << host.err();
    events.push_back(alarm_events(records, "val_0500"));
  }
  EXPECT_EQ(events, (std::vector<std::vector<std::string>>{{"raise"}, {}}));
}

// Simulator devices naming one line share one simulated line and one bus,
// each answered by its own slave id from its own register file; a device
// without a line name keeps a line of its own.
TEST_F(RuntimeEndToEnd, SimulatorDevicesNamingOneLineShareIt) {
  Json::Value other;
  Json::CharReaderBuilder reader;
  std::istringstream text(register_file());
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(reader, text, &other, &errors)) << errors;
  other["0x0101"] = 4661;
  const std::string other_path =
      folder_.write("other.json", Json::writeString(Json::StreamWriterBuilder(), other));
  const RegisterImage other_image = RegisterImage::load(other_path);
  HostProcess host(
      folder_, run_args(HostConfig({device(7, host_config::simulator("registers.json", "sim-a", 1)),
                                    device(8, host_config::simulator("other.json", "sim-a", 2)),
                                    device(9, host_config::simulator("registers.json"))}),
                        {"--rounds", "4"}));
  ASSERT_EQ(host.wait(), 0) << host.err();

  std::map<std::uint32_t, std::vector<Record>> by_device;
  for (const Record& r : read_records(records())) by_device[r.data_id].push_back(r);
  ASSERT_EQ(by_device.size(), 3u);
  for (const auto& [id, records] : by_device) {
    EXPECT_EQ(records.size(), 4u) << "device " << id;
    expect_records_match(id == 8 ? other_image : image_, records);
  }
  const std::string err = host.err();
  for (const char* id : {"7", "8", "9"}) {
    EXPECT_NE(err.find("device " + std::string(id) + ": 4 rounds completed, 0 failed"),
              std::string::npos)
        << err;
  }
}

// No answer, exception responses, broken checksums and short answers: the
// rounds they hit publish nothing, the others publish the true registers,
// and once the faults stop every round completes again.
TEST_F(RuntimeEndToEnd, FaultsNeverPublishAWrongRecordAndPollingResumes) {
  auto simulator = serve_pty();
  FaultPlan faults;
  faults.no_answer = 0.1;
  faults.exception = 0.1;
  faults.exception_code = 2;  // "illegal data address": the round it hits fails
  faults.bad_crc = 0.15;
  faults.short_answer = 0.1;
  faults.seed = 42;
  simulator->set_faults(faults);
  Json::Value transport = host_config::rtu_line(folder_.file("line"));
  transport["timeoutMs"] = 40;
  transport["retries"] = 1;
  HostProcess host(folder_, run_args(HostConfig({device(7, transport, 5)}), {}));

  ASSERT_TRUE(eventually([&] {
    const smd::sim::SimulatorStats s = simulator->stats();
    return s.no_answer >= 2 && s.exception >= 2 && s.bad_crc >= 2 && s.short_answer >= 2;
  })) << host.err();
  simulator->set_faults(FaultPlan{});
  const std::size_t published_under_faults = count_records(records());
  ASSERT_TRUE(eventually([&] { return count_records(records()) >= published_under_faults + 10; }))
      << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.err();

  expect_records_match(image_, read_records(records()));
  const std::string err = host.err();
  EXPECT_NE(err.find("device 7: "), std::string::npos) << err;
  EXPECT_EQ(err.find("device 7: 0 rounds"), std::string::npos) << err;
}

// The line hangs up and comes back at the same path (an adapter pulled and
// plugged in again): the bus reopens it and polling goes on.
TEST_F(RuntimeEndToEnd, PollingGoesOnAfterTheLineIsReopened) {
  auto simulator = serve_pty();
  HostProcess host(
      folder_, run_args(HostConfig({device(7, host_config::rtu_line(folder_.file("line")))}), {}));
  ASSERT_TRUE(eventually([&] { return count_records(records()) >= 3; })) << host.err();
  simulator->reopen_link();
  const std::size_t before = count_records(records());
  ASSERT_TRUE(eventually([&] { return count_records(records()) >= before + 3; })) << host.err();
  host.signal(SIGINT);
  ASSERT_EQ(host.wait(), 0) << host.err();
  expect_records_match(image_, read_records(records()));
}

// A restart with --restore publishes the newest saved record again, freshly
// stamped, before any poll; here the line is gone, so it is the only one.
TEST_F(RuntimeEndToEnd, RestoreRepublishesTheNewestSavedRecord) {
  const HostConfig config({device(7, host_config::rtu_line(folder_.file("line")))});
  {
    auto simulator = serve_pty();
    HostProcess first(folder_, run_args(config, {"--rounds", "3"}));
    ASSERT_EQ(first.wait(), 0) << first.err();
  }
  const std::vector<Record> before = read_records(records());
  ASSERT_EQ(before.size(), 3u);
  std::filesystem::rename(records(), folder_.file("first-records.jsonl"));

  HostProcess second(folder_, run_args(config, {"--rounds", "1", "--restore"}));
  ASSERT_EQ(second.wait(), 1) << second.err();  // no round completed on the missing line
  const std::vector<Record> after = read_records(records());
  ASSERT_EQ(after.size(), 1u) << second.err();
  EXPECT_TRUE(std::equal(before.back().bytes.begin(),
                         before.back().bytes.begin() + qv520::kStampOffset,
                         after.front().bytes.begin()));
  EXPECT_GE(after.front().time, before.back().time);
  // Only the republished record says it was restored.
  const std::vector<Json::Value> lines = json_lines(records());
  ASSERT_FALSE(lines.empty());
  for (const Json::Value& line : lines) {
    EXPECT_EQ(line.isMember("restored"), line["type"] == "record") << line;
  }
  EXPECT_EQ(lines.front()["restored"], true);
  const std::string first_run = read_file(folder_.file("first-records.jsonl"));
  EXPECT_EQ(first_run.find("restored"), std::string::npos) << first_run;
  EXPECT_EQ(smd::store::HistoryStore::open_read_only(history())->query(7u, std::nullopt).size(),
            4u);
}

// A kill -9 while rounds are being saved leaves a database that opens,
// passes the integrity check and keeps every row it had committed, each the
// record published in that place.
TEST_F(RuntimeEndToEnd, KillDuringPollingLeavesAReadableHistory) {
  auto simulator = serve_pty();
  HostConfig config({device(7, host_config::rtu_line(folder_.file("line")), 1)});
  // A commit each time the writer wakes, so the kill falls behind only the
  // last few records; with a commit interval it loses at most that
  // interval's records (history_writer_schedule_test).
  config.root()["history"]["commitIntervalMs"] = 0;
  HostProcess host(folder_, run_args(config, {}));
  // Killed once the history has committed rows of its own, however far its
  // writer is behind the bus on a loaded machine.
  std::size_t committed = 0;
  ASSERT_TRUE(eventually([&] {
    if (count_records(records()) < 30) return false;
    committed = smd::store::HistoryStore::open_read_only(history())
                    ->query(std::nullopt, std::nullopt)
                    .size();
    return committed >= 10;
  })) << host.err();
  host.signal(SIGKILL);
  host.wait();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(history().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);

  // Records and history rows leave through writer threads of their own,
  // each behind the bus by as much as the machine's load makes it, so the
  // kill falls between the two for the last records; every row committed
  // before the kill is still there, and the rows are the records published,
  // in order.
  const auto rows =
      smd::store::HistoryStore::open_read_only(history())->query(std::nullopt, std::nullopt);
  EXPECT_GE(rows.size(), committed);
  const std::vector<Record> records = read_records(this->records());
  for (std::size_t i = 0; i < std::min(rows.size(), records.size()); ++i) {
    ASSERT_EQ(rows[i].record, std::string(records[i].bytes.begin(), records[i].bytes.end())) << i;
  }
  std::vector<Record> saved;
  for (const auto& row : rows) {
    saved.push_back(
        {row.data_id, row.time, std::vector<unsigned char>(row.record.begin(), row.record.end())});
  }
  expect_records_match(image_, saved);
}

// Every line of the output is a JSON object with a type, as jq reads it;
// times carry the offset of the host's zone (the child's TZ, here +05:30):
// record times are the device's stamp (alarms take their record's), status
// times the host's clock with milliseconds.
TEST_F(RuntimeEndToEnd, EveryLineIsTypedJsonWithOffsetTimesForJq) {
  HostConfig config({device(7, host_config::simulator("registers.json")),
                     device(8, host_config::rtu_line(folder_.file("no-such-tty")))});
  config.device_at(0)["signals"]["val_0504"]["high"] = 3000.3;
  std::optional<HostProcess> host;
  {
    const ScopedTimeZone zone("<+0530>-5:30");  // inherited by the child only while set
    host.emplace(folder_, run_args(config, {"--rounds", "8"}));
  }
  ASSERT_EQ(host->wait(), 1) << host->err();  // device 8 completed no round

  const std::string jq_program =
      R"(length > 0 and all(.[]; (.type | IN("record", "status", "alarm"))
           and (.dataId | type) == "number" and (.time | type) == "string")
       and all(.[] | select(.type != "status"); .time | test("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+]05:30$"))
       and all(.[] | select(.type == "record"); (.record | length) == 182 and .recordType == 5050)
       and all(.[] | select(.type == "status"); .time | test("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[.]\\d{3}[+]05:30$"))
       and any(.[]; .type == "record") and any(.[]; .type == "status")
       and any(.[]; .type == "alarm"))";
  const std::string program_file = folder_.write("check.jq", jq_program);
  const ToolRun jq = run_tool(folder_, {"jq", "-e", "-s", "-f", program_file, records()});
  EXPECT_EQ(jq.status, 0) << jq.out << jq.err << read_file(records());

  // The digits are the stamp in the record's bytes, unchanged; with the
  // offset they name the instant the record was made.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const Record& r : read_records(records())) {
    ttime stamp{};
    std::memcpy(&stamp, r.bytes.data() + qv520::kStampOffset, sizeof stamp);
    EXPECT_EQ(r.time.substr(0, 19), smd::records::stamp_digits(stamp));
    const std::optional<std::int64_t> at = smd::records::parse_time_text(r.time);
    ASSERT_TRUE(at) << r.time;
    EXPECT_LT(std::llabs(*at - now_ms), 10 * 60 * 1000) << r.time;
  }
}

// The history's decoded view answers the sqlite3 client directly, and the
// history command's time bounds take the times the records carry.
TEST_F(RuntimeEndToEnd, HistoryViewAnswersTheSqliteClient) {
  auto simulator = serve_pty();
  HostProcess host(folder_,
                   run_args(HostConfig({device(7, host_config::rtu_line(folder_.file("line")))}),
                            {"--rounds", "4"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::vector<Record> records = read_records(this->records());
  ASSERT_EQ(records.size(), 4u);

  const ToolRun query = run_tool(
      folder_,
      {"sqlite3", "-separator", " ", history(),
       "select time, val_0500, regs_0101_1, length(record) from qv520_records order by row_id"});
  ASSERT_EQ(query.status, 0) << query.out << query.err;
  std::istringstream rows(query.out);
  for (const Record& r : records) {
    std::string time, value, counter, length;
    ASSERT_TRUE(rows >> time >> value >> counter >> length) << query.out;
    EXPECT_EQ(time, r.time);
    EXPECT_EQ(std::stod(value), 1500.0);
    EXPECT_EQ(std::stoul(counter),
              r.bytes[qv520::kRegs0101Offset + 2] | (r.bytes[qv520::kRegs0101Offset + 3] << 8));
    EXPECT_EQ(std::stoul(length), qv520::kRecordLength);
  }

  TempFolder streams("smd-history-streams");
  const HostRun since =
      run_host(streams, {"history", "--db", history(), "--since", records.front().time});
  EXPECT_EQ(since.status, 0) << since.err;
  EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 4);
  const HostRun until = run_host(streams, {"history", "--db", history(), "--until",
                                           "2000-01-01T00:00:00Z", "--format", "csv"});
  EXPECT_EQ(until.status, 0) << until.err;
  EXPECT_EQ(std::count(until.out.begin(), until.out.end(), '\n'), 1);  // the header alone
}

}  // namespace
