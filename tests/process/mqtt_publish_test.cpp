// Upward publishing over MQTT against a real mosquitto broker on 127.0.0.1:
// store-and-forward through a broker restart and a kill -9 of smd-host, the
// outbox bounds, the broker settings that cannot work, and a broker over TLS.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/test_certificates.h"

namespace {

using smd_test::run_sql;

using namespace std::chrono_literals;

struct Row {
  std::uint32_t data_id;
  std::int64_t seq;
  std::string hex;
};

// The history's rows that carry a seq, by device then seq, read with the
// sqlite3 C API from outside the host.
std::vector<Row> history_rows(const std::string& db) {
  sqlite3* handle = nullptr;
  std::vector<Row> rows;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT data_id, seq, lower(hex(record)) FROM records WHERE seq IS NOT NULL"
                       " ORDER BY data_id, seq",
                       -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      rows.push_back(Row{static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0)),
                         sqlite3_column_int64(statement, 1),
                         reinterpret_cast<const char*>(sqlite3_column_text(statement, 2))});
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return rows;
}

std::map<std::uint32_t, std::int64_t> acked_seqs(const std::string& db) {
  sqlite3* handle = nullptr;
  std::map<std::uint32_t, std::int64_t> acked;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT data_id, acked_seq FROM mqtt_progress", -1, &statement,
                       nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      acked[static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0))] =
          sqlite3_column_int64(statement, 1);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return acked;
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

struct Received {
  std::uint32_t data_id;
  std::int64_t seq;
  std::string hex;
};

std::vector<Received> records_of(const std::vector<ReceivedMessage>& messages) {
  std::vector<Received> records;
  for (const ReceivedMessage& m : messages) {
    if (m.topic.size() < 7 || m.topic.compare(m.topic.size() - 7, 7, "/record") != 0) continue;
    const Json::Value v = parse(m.payload);
    records.push_back(Received{v["dataId"].asUInt(), v["seq"].asInt64(), v["record"].asString()});
    EXPECT_EQ(m.topic, "smd/" + std::to_string(records.back().data_id) + "/record");
  }
  return records;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every row of the history that has a seq has reached the subscriber.
bool all_received(const MqttSubscriber& subscriber, const std::string& db) {
  // The rows first: while the host polls, rows saved after the messages
  // were taken could never be among them.
  const std::vector<Row> rows = history_rows(db);
  std::set<std::pair<std::uint32_t, std::int64_t>> got;
  for (const Received& r : records_of(subscriber.messages())) got.insert({r.data_id, r.seq});
  for (const Row& row : rows) {
    if (got.count({row.data_id, row.seq}) == 0) return false;
  }
  return true;
}

// Long enough for a host at its longest reconnect back-off (30 s) to come
// back and send what waited.
constexpr std::chrono::seconds kAfterBackOff{90};

class MqttPublishTest : public ::testing::Test {
 protected:
  // Simulated devices 7 and 8, each on its own pty, every `poll_ms`;
  // `mqtt` is the publish.mqtt block (none when null), `device_7_signals`
  // device 7's "signals" (none when null).
  std::string config(const Json::Value& mqtt, int poll_ms = 20,
                     const Json::Value& device_7_signals = Json::Value()) const {
    const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
    host_config::HostConfig config;
    for (int id : {7, 8}) {
      Json::Value& device =
          config.add(host_config::device(id, host_config::simulator(registers), poll_ms));
      device["transport"]["timeoutMs"] = 2000;
      if (id == 7 && !device_7_signals.isNull()) device["signals"] = device_7_signals;
    }
    if (!mqtt.isNull()) config.root()["publish"]["mqtt"] = mqtt;
    return config.write(folder_, "config.json");
  }
  static Json::Value mqtt_at(int port) {
    Json::Value mqtt;
    mqtt["host"] = "127.0.0.1";
    mqtt["port"] = port;
    mqtt["clientId"] = "gateway-1";
    mqtt["keepAliveS"] = 5;
    return mqtt;
  }
  // mqtt_at(port) with a login from `password_file`.
  static Json::Value mqtt_login(int port, const std::string& password_file) {
    Json::Value mqtt = mqtt_at(port);
    mqtt["username"] = "gateway";
    mqtt["passwordFile"] = password_file;
    return mqtt;
  }
  std::vector<std::string> run_args(const std::string& config_path,
                                    std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"run",
                                     "--config",
                                     config_path,
                                     "--history",
                                     db(),
                                     "--records",
                                     folder_.file("records.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string db() const { return folder_.file("history.db"); }

  TempFolder folder_{"smd-mqtt"};
  TempFolder broker_folder_{"smd-mqtt-broker"};
};

// The loss test: a broker stopped for a while and started again, smd-host
// killed with SIGKILL while it publishes and started again, then a broker
// that hangs while smd-host is killed, and dies. The subscriber must end up
// with every saved record, unaltered, each device's seq without a gap.
TEST_F(MqttPublishTest, EverySavedRecordArrivesUnalteredThroughBrokerOutagesAndKills) {
  MosquittoBroker broker(broker_folder_.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record", "smd/host/+/status"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string cfg = config(mqtt_at(broker.port()));
  const auto rows_grow_by = [&](std::size_t n) {
    const std::size_t before = history_rows(db()).size();
    return eventually([&] { return history_rows(db()).size() >= before + n; });
  };

  std::string first_errors;
  std::map<std::uint32_t, std::int64_t> acked_at_kill;
  std::size_t received_at_kill = 0;
  {
    TempFolder run_folder("smd-mqtt-run1");
    HostProcess host(run_folder, run_args(cfg));
    ASSERT_TRUE(eventually([&] { return records_of(subscriber.messages()).size() >= 20; }))
        << host.err();
    std::set<std::pair<std::uint32_t, std::int64_t>> distinct;
    const std::vector<Received> got = records_of(subscriber.messages());
    for (const Received& r : got) distinct.insert({r.data_id, r.seq});
    EXPECT_EQ(distinct.size(), got.size()) << "a record came twice while nothing failed";

    // Broker away: polling and saving go on, records wait in the history.
    broker.stop();
    ASSERT_TRUE(rows_grow_by(100));
    ASSERT_TRUE(eventually([&] { return count_of(host.err(), "connection refused") >= 1; }))
        << host.err();
    broker.start();
    // The host retries with back-off of up to 30 s; a slow (sanitized)
    // build may have reached that cap while the broker was away.
    ASSERT_TRUE(eventually([&] { return all_received(subscriber, db()); }, kAfterBackOff))
        << host.err();

    // Killed mid-stream: what it had not saved as acknowledged goes again.
    const std::size_t before = records_of(subscriber.messages()).size();
    ASSERT_TRUE(
        eventually([&] { return records_of(subscriber.messages()).size() >= before + 10; }));
    received_at_kill = subscriber.count();
    host.signal(SIGKILL);
    EXPECT_EQ(host.wait(), -1);
    acked_at_kill = acked_seqs(db());
    first_errors = host.err();
  }
  EXPECT_EQ(count_of(first_errors, "connection refused"), 1u)
      << "one message per cause while the broker is away\n"
      << first_errors;
  // The broker published the host's last will when the kill closed the socket.
  ASSERT_TRUE(eventually([&] {
    const auto messages = subscriber.messages();
    for (std::size_t i = received_at_kill; i < messages.size(); ++i) {
      if (messages[i].topic == "smd/host/gateway-1/status" &&
          parse(messages[i].payload)["cause"].asString() == "connection lost") {
        return true;
      }
    }
    return false;
  }));

  std::size_t received_at_hang = 0;
  {
    TempFolder run_folder("smd-mqtt-run2");
    HostProcess host(run_folder, run_args(cfg));
    ASSERT_TRUE(rows_grow_by(20));
    ASSERT_TRUE(eventually([&] { return all_received(subscriber, db()); })) << host.err();
    // A broker that takes records and never acknowledges them: the host
    // keeps polling; what it handed over is not sent as far as it knows.
    received_at_hang = subscriber.count();
    broker.freeze();
    ASSERT_TRUE(rows_grow_by(60));
    host.signal(SIGKILL);
    EXPECT_EQ(host.wait(), -1);
    broker.crash();
  }
  broker.start();

  {
    TempFolder run_folder("smd-mqtt-run3");
    HostProcess host(run_folder, run_args(cfg));
    ASSERT_TRUE(rows_grow_by(20));
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_NE(host.err().find("records acknowledged, 0 waiting"), std::string::npos)
        << "the orderly end drains what the broker can take\n"
        << host.err();
  }

  const std::vector<Row> rows = history_rows(db());
  ASSERT_TRUE(eventually([&] { return all_received(subscriber, db()); }, kAfterBackOff));
  const std::vector<ReceivedMessage> messages = subscriber.messages();

  // Every saved record, unaltered; each device's seq 1..N without a gap.
  std::map<std::pair<std::uint32_t, std::int64_t>, std::string> saved;
  std::map<std::uint32_t, std::int64_t> newest;
  for (const Row& row : rows) {
    saved[{row.data_id, row.seq}] = row.hex;
    EXPECT_EQ(row.seq, newest[row.data_id] + 1) << "gap in the history of " << row.data_id;
    newest[row.data_id] = row.seq;
  }
  ASSERT_EQ(newest.size(), 2u);
  std::set<std::pair<std::uint32_t, std::int64_t>> seen;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const Received& r : records_of({messages[i]})) {
      auto row = saved.find({r.data_id, r.seq});
      ASSERT_NE(row, saved.end()) << "device " << r.data_id << " seq " << r.seq << " not saved";
      EXPECT_EQ(r.hex, row->second) << "device " << r.data_id << " seq " << r.seq << " altered";
      if (seen.insert({r.data_id, r.seq}).second) continue;
      ++repeats;
      // Between the first kill and the hang, the broker ran without a break:
      // a repeat there is of a record the host had not saved as acknowledged.
      if (i >= received_at_kill && i < received_at_hang) {
        EXPECT_GT(r.seq, acked_at_kill[r.data_id])
            << "device " << r.data_id << " seq " << r.seq << " was acknowledged, sent again";
      }
    }
  }
  EXPECT_EQ(seen.size(), saved.size()) << "records saved but never received";
  EXPECT_GT(repeats, 0u) << "the kills should have cost some repeats";
  // The orderly end saved every acknowledgement and said so on the host topic.
  EXPECT_EQ(acked_seqs(db()), newest);
  std::string last_host_status;
  for (const ReceivedMessage& m : messages) {
    if (m.topic == "smd/host/gateway-1/status") last_host_status = m.payload;
  }
  EXPECT_EQ(parse(last_host_status)["status"].asString(), "offline");
  EXPECT_EQ(parse(last_host_status)["cause"].asString(), "stopped");
}

// Status lines go to <prefix>/<dataId>/status, retained, and alarm lines to
// <prefix>/<dataId>/alarm; the orderly end leaves "offline" with its cause.
TEST_F(MqttPublishTest, StatusAndAlarmLinesGoToTheirOwnTopics) {
  MosquittoBroker broker(broker_folder_.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/7/status", "smd/7/alarm"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  Json::Value signals;
  signals["val_0500"]["high"] = 1000;
  const std::string cfg = config(mqtt_at(broker.port()), 10, signals);
  TempFolder run_folder("smd-mqtt-run");
  HostProcess host(run_folder, run_args(cfg, {"--rounds", "12"}));
  ASSERT_EQ(host.wait(), 0) << host.err();

  std::vector<std::string> statuses, alarms;
  ASSERT_TRUE(eventually([&] {
    statuses.clear();
    alarms.clear();
    for (const ReceivedMessage& m : subscriber.messages()) {
      const Json::Value v = parse(m.payload);
      if (m.topic == "smd/7/status") statuses.push_back(v["status"].asString());
      if (m.topic == "smd/7/alarm") alarms.push_back(v["alarm"].asString());
    }
    return statuses.size() >= 2;
  }));
  EXPECT_EQ(statuses, (std::vector<std::string>{"online", "offline"}));
  // The same alarm lines as in the records output, in order.
  std::vector<std::string> written;
  for (const std::string& line : {read_file(folder_.file("records.jsonl"))}) {
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t end = line.find('\n', at);
      const Json::Value v = parse(line.substr(at, end - at));
      if (v.isMember("alarm")) written.push_back(v["alarm"].asString());
      at = end == std::string::npos ? line.size() : end + 1;
    }
  }
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(alarms, written);

  // What a consumer that comes later gets: the retained offline status.
  MqttSubscriber later(broker.port(), {"smd/7/status"}, "later-subscriber");
  ASSERT_TRUE(eventually([&] { return later.count() >= 1; }));
  const ReceivedMessage retained = later.messages().front();
  EXPECT_TRUE(retained.retained);
  EXPECT_EQ(parse(retained.payload)["status"].asString(), "offline");
  EXPECT_EQ(parse(retained.payload)["cause"].asString(), "smd-host stopped");
  // The same shape as every other status line.
  EXPECT_EQ(parse(retained.payload)["type"].asString(), "status");
  EXPECT_EQ(parse(retained.payload)["dataId"].asUInt(), 7u);
}

// At QoS 0 a record counts as sent once written to the broker's socket.
TEST_F(MqttPublishTest, QosZeroPublishesEveryRecordOnce) {
  MosquittoBroker broker(broker_folder_.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  TempFolder run_folder("smd-mqtt-run");
  Json::Value mqtt = mqtt_at(broker.port());
  mqtt["qos"] = 0;
  HostProcess host(run_folder, run_args(config(mqtt), {"--rounds", "10"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  ASSERT_TRUE(eventually([&] { return all_received(subscriber, db()); })) << host.err();
  EXPECT_EQ(records_of(subscriber.messages()).size(), 20u);
  EXPECT_EQ(acked_seqs(db()), (std::map<std::uint32_t, std::int64_t>{{7, 10}, {8, 10}}));
}

// A run with no broker behind the port: polling and saving go on, one
// message says what is wrong, and the records wait unsent.
TEST_F(MqttPublishTest, WrongPortKeepsPollingWithOneMessage) {
  const int port = free_local_port();
  TempFolder run_folder("smd-mqtt-run");
  HostProcess host(run_folder, run_args(config(mqtt_at(port)), {"--rounds", "60"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::string err = host.err();
  EXPECT_EQ(count_of(err, "mqtt broker 127.0.0.1:" + std::to_string(port) +
                              ": connection refused: nothing listens there"),
            1u)
      << err;
  EXPECT_NE(err.find("device 7: 60 rounds completed, 0 failed"), std::string::npos) << err;
  EXPECT_NE(err.find("device 8: 60 rounds completed, 0 failed"), std::string::npos) << err;
  EXPECT_EQ(history_rows(db()).size(), 120u);
  EXPECT_NE(err.find("0 records acknowledged, 120 waiting"), std::string::npos) << err;
  for (const auto& [id, acked] : acked_seqs(db())) EXPECT_EQ(acked, 0) << id;
}

// A broker that wants a login: a wrong password is refused in words that
// never hold the password; the right one publishes.
TEST_F(MqttPublishTest, RefusedLoginIsNamedAndTheRightOnePublishes) {
  MosquittoBroker broker(broker_folder_.file(""),
                         one_login_settings(broker_folder_, "gateway", "s3cret-Right"));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record"}, "test-subscriber", "gateway",
                            "s3cret-Right");
  ASSERT_TRUE(subscriber.wait_subscribed());

  const std::string wrong = folder_.write("wrong-password", "Wr0ng-Secret\n");
  chmod(wrong.c_str(), 0600);
  {
    TempFolder run_folder("smd-mqtt-run");
    HostProcess host(run_folder,
                     run_args(config(mqtt_login(broker.port(), wrong)), {"--rounds", "30"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    const std::string err = host.err();
    EXPECT_EQ(count_of(err,
                       "the broker refused the login: not authorised (check "
                       "publish.mqtt.username, publish.mqtt.passwordFile"),
              1u)
        << err;
    EXPECT_EQ(err.find("Wr0ng-Secret"), std::string::npos) << err;
  }
  EXPECT_EQ(subscriber.count(), 0u);

  const std::string right = folder_.write("right-password", "s3cret-Right\n");
  chmod(right.c_str(), 0640);  // readable by the service's group is fine
  TempFolder run_folder("smd-mqtt-run");
  HostProcess host(run_folder,
                   run_args(config(mqtt_login(broker.port(), right)), {"--rounds", "5"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  // The 60 records of the refused run waited in the history and come first.
  ASSERT_TRUE(eventually([&] { return all_received(subscriber, db()); })) << host.err();
  EXPECT_EQ(history_rows(db()).size(), 70u);
  EXPECT_EQ(host.err().find("s3cret-Right"), std::string::npos);
}

// Settings that cannot work stop start-up with exit status 2, naming the
// setting, before any output exists.
TEST_F(MqttPublishTest, UnusableSettingsStopStartUpBeforeAnyOutput) {
  const std::string open_password = folder_.write("open-password", "secret\n");
  chmod(open_password.c_str(), 0644);
  const std::string empty_password = folder_.write("empty-password", "\n");
  chmod(empty_password.c_str(), 0600);
  struct Case {
    const char* mqtt_keys;  // set on publish.mqtt beside the broker's address
    bool with_history;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{}", false, "publish.mqtt needs --history"},
      {R"({"tls": {"caFile": "missing-ca.pem"}})", true,
       "publish.mqtt.tls.caFile: " + folder_.file("missing-ca.pem") +
           ": No such file or directory"},
      {R"({"tls": {"certFile": "c.pem", "keyFile": "k.pem"}})", true,
       "publish.mqtt.tls.certFile: " + folder_.file("c.pem") + ": No such file or directory"},
      {R"({"username": "u", "passwordFile": "no-such-file"})", true,
       "publish.mqtt.passwordFile: " + folder_.file("no-such-file") + ": No such file"},
      {R"({"username": "u", "passwordFile": "open-password"})", true,
       "every user on this machine may read or change it (mode 0644)"},
      {R"({"username": "u", "passwordFile": "empty-password"})", true, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mqtt_keys);
    Json::Value mqtt = mqtt_at(1883);
    const Json::Value keys = parse(c.mqtt_keys);
    for (const std::string& key : keys.getMemberNames()) mqtt[key] = keys[key];
    const std::string cfg = config(mqtt);
    std::vector<std::string> args = {"run", "--config", cfg, "--records",
                                     folder_.file("records.jsonl")};
    if (c.with_history) args.insert(args.end(), {"--history", db()});
    TempFolder run_folder("smd-mqtt-run");
    HostProcess host(run_folder, args);
    EXPECT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find(c.expected), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("secret"), std::string::npos) << host.err();
    EXPECT_FALSE(std::filesystem::exists(folder_.file("records.jsonl")));
    EXPECT_FALSE(std::filesystem::exists(db()));
  }
}

// The outbox bounds: records beyond maxRecords or older than maxAgeHours are
// skipped unsent, counted and reported, and the rest go out in seq order.
TEST_F(MqttPublishTest, OutboxBoundsDropTheOldestUnsentAndSaySo) {
  // Saved by runs without a broker section: they wait for the first run with one.
  {
    TempFolder run_folder("smd-mqtt-run");
    HostProcess host(run_folder, run_args(config(Json::Value()), {"--rounds", "30"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
  }
  // Device 8's first ten rows are made three hours old.
  run_sql(db(),
          "UPDATE records SET saved_at = saved_at - 3 * 3600 WHERE data_id = 8 AND seq <= 10");

  MosquittoBroker broker(broker_folder_.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  TempFolder run_folder("smd-mqtt-run");
  Json::Value mqtt = mqtt_at(broker.port());
  mqtt["outbox"]["maxRecords"] = 25;
  mqtt["outbox"]["maxAgeHours"] = 2;
  HostProcess host(run_folder, run_args(config(mqtt), {"--rounds", "2"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::string err = host.err();
  EXPECT_NE(err.find("mqtt outbox: device 7: 5 unsent records dropped (seq 1..5): more than 25 "
                     "waited (publish.mqtt.outbox.maxRecords)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("mqtt outbox: device 8: 5 unsent records dropped (seq 1..5)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("mqtt outbox: device 8: 5 unsent records dropped (seq 6..10): older than 2 h "
                     "(publish.mqtt.outbox.maxAgeHours)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("15 dropped unsent by the outbox bounds"), std::string::npos) << err;

  ASSERT_TRUE(eventually([&] { return records_of(subscriber.messages()).size() >= 42; }));
  std::map<std::uint32_t, std::vector<std::int64_t>> seqs;
  for (const Received& r : records_of(subscriber.messages())) seqs[r.data_id].push_back(r.seq);
  std::vector<std::int64_t> expected_7, expected_8;
  for (std::int64_t seq = 6; seq <= 32; ++seq) expected_7.push_back(seq);
  for (std::int64_t seq = 11; seq <= 32; ++seq) expected_8.push_back(seq);
  EXPECT_EQ(seqs[7], expected_7);
  EXPECT_EQ(seqs[8], expected_8);
}

// A broker with a TLS listener that wants a client certificate, and the
// certificates around it, made fresh for each test: our CA with the
// broker's certificate for 127.0.0.1 and a client's, and a CA of someone else.
class MqttTlsTest : public MqttPublishTest {
 protected:
  SubscriberTls subscriber_tls() const {
    const CertificateFiles subscriber = tls_.certificates.issued(
        tls_.ours, "subscriber", "subscriber", "extendedKeyUsage=clientAuth\n");
    return SubscriberTls{tls_.ours.cert, subscriber.cert, subscriber.key};
  }
  // mqtt_at(port) over TLS: the CA the host trusts, the certificate it shows.
  static Json::Value mqtt_tls(int port, const std::string& ca, const CertificateFiles& client) {
    Json::Value mqtt = mqtt_at(port);
    mqtt["tls"]["caFile"] = ca;
    mqtt["tls"]["certFile"] = client.cert;
    mqtt["tls"]["keyFile"] = client.key;
    return mqtt;
  }

  TempFolder certificate_folder_{"smd-mqtt-certs"};
  BrokerCertificates tls_{certificate_folder_.file("")};
};

// The right CA and a client certificate: the records reach a subscriber of
// the same TLS listener.
TEST_F(MqttTlsTest, VerifiedBrokerAndClientCertificatePublish) {
  MosquittoBroker broker(broker_folder_.file(""), tls_.broker_settings(tls_.broker));
  broker.start();
  const SubscriberTls tls = subscriber_tls();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record"}, "test-subscriber", nullptr, nullptr,
                            &tls);
  ASSERT_TRUE(subscriber.wait_subscribed());
  TempFolder run_folder("smd-mqtt-run");
  const Json::Value mqtt = mqtt_tls(broker.port(), tls_.ours.cert, tls_.client);
  // Rounds far apart: the run outlasts the TLS handshake however loaded the
  // machine (a sanitized build), since an orderly end waits for the last
  // records only on a connection that is up.
  HostProcess host(run_folder, run_args(config(mqtt, 400), {"--rounds", "5"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  ASSERT_TRUE(eventually([&] { return all_received(subscriber, db()); })) << host.err();
  EXPECT_EQ(records_of(subscriber.messages()).size(), 10u);
  EXPECT_EQ(acked_seqs(db()), (std::map<std::uint32_t, std::int64_t>{{7, 5}, {8, 5}}));
  EXPECT_EQ(host.err().find("TLS failed"), std::string::npos) << host.err();
}

// A TLS set-up that cannot work, as a whole run meets it: named in one
// message that says what the certificate problem is, however many attempts
// fail; polling and saving go on, and nothing reaches the broker. (The other
// refusals, with many more attempts each, run in process: see
// tests/runtime/publish/mqtt_tls_refusal_test.cpp.)
TEST_F(MqttTlsTest, BrokerCertificateOfAnotherCaIsNamedOnceWhilePollingGoesOn) {
  MosquittoBroker broker(broker_folder_.file(""), tls_.broker_settings(tls_.broker));
  broker.start();
  const SubscriberTls tls = subscriber_tls();
  MqttSubscriber subscriber(broker.port(), {"smd/#"}, "test-subscriber", nullptr, nullptr, &tls);
  ASSERT_TRUE(subscriber.wait_subscribed());

  TempFolder run_folder("smd-mqtt-run");
  // The host trusts a CA that did not sign the broker's certificate.
  const Json::Value mqtt = mqtt_tls(broker.port(), tls_.theirs.cert, tls_.client);
  // The broker logs each connection: the host's are those after the ones
  // made so far (the subscriber's, the broker's readiness probe).
  const auto connections = [&] {
    return count_of(read_file(broker_folder_.file("mosquitto.log")), "New connection from");
  };
  const std::size_t before_host = connections();
  HostProcess host(run_folder, run_args(config(mqtt, 100)));
  const auto host_attempts = [&] { return connections() - before_host; };
  // Until several attempts at the host's back-off (1 s, 2 s ...) have failed
  // and polling has saved records meanwhile. Both are waited for: how many
  // rounds fit between two attempts depends on how soon polling started,
  // which a loaded machine delays (the plug-in's start) while the first
  // attempt goes out at once.
  ASSERT_TRUE(
      eventually([&] { return host_attempts() >= 3 && history_rows(db()).size() >= 20; }, 60s))
      << host.err();
  host.signal(SIGINT);
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::string err = host.err();
  const std::string where = "mqtt broker 127.0.0.1:" + std::to_string(broker.port()) + ": ";
  EXPECT_EQ(count_of(err, where + "TLS failed"), 1u) << err;
  EXPECT_NE(err.find("TLS failed: certificate verify failed: the broker's certificate does not "
                     "verify against publish.mqtt.tls.caFile"),
            std::string::npos)
      << err;
  // Polling went on meanwhile, every record kept and none sent.
  EXPECT_EQ(count_of(err, " rounds completed, 0 failed"), 2u) << err;
  const std::size_t saved = history_rows(db()).size();
  EXPECT_GE(saved, 20u);
  EXPECT_NE(err.find("0 records acknowledged, " + std::to_string(saved) + " waiting"),
            std::string::npos)
      << err;
  EXPECT_EQ(subscriber.count(), 0u);
}

}  // namespace
