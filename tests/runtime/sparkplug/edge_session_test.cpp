/*
 * Drives EdgeSession with no broker or network: the tests tell the session what has happened and
 * look at the SessionAction lists it returns. Harness owns a session over an in-memory bdSeq store
 * and turns the actions into short text lines through line_of, so a scenario is checked by
 * comparing one whole script, order included. A connection takes two calls, prepare_connect for
 * the bdSeq and the will, then on_connected for the subscriptions and any births. Tests that need
 * a payload's fields decode the actions themselves.
 */
#include "sparkplug/edge_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "sparkplug/sparkplug_error.h"
#include "support/sparkplug_wire.h"

namespace smd::sparkplug {
namespace {

// Handed to the session as the current time throughout, so no result depends on the real clock.
constexpr std::uint64_t kNow = 1767225600000;

// An action as one line: "SUB topic", "PUB <kind>[/device] seq=N [bdSeq=N]
// [qos=1]" or "DISCONNECT", so a scenario's expectation reads as a script.
std::string line_of(const SessionAction& action) {
  // Disconnects, reports and subscriptions must return before the topic and payload are taken
  // apart below: a report's payload is plain text, not Sparkplug.
  if (action.kind == SessionAction::Kind::kDisconnect) return "DISCONNECT";
  if (action.kind == SessionAction::Kind::kReport) return "REPORT " + action.payload;
  if (action.kind == SessionAction::Kind::kSubscribe) return "SUB " + action.topic;
  // Works only with Harness's ids, group "plant" and node "gw". A published topic without "/gw"
  // makes erase throw std::out_of_range, as find then gives npos.
  const std::string prefix = "spBv1.0/plant/";
  std::string kind = action.topic.substr(prefix.size());
  kind.erase(kind.find("/gw"), 3);  // NBIRTH/gw/meter1 -> NBIRTH/meter1
  std::string line = "PUB " + kind;
  const auto payload = parse_sparkplug(action.payload);
  // A missing seq is spelled out, so that an NDEATH, which must have none, can't pass for a
  // message with seq 0.
  line += payload.has_seq() ? " seq=" + std::to_string(payload.seq()) : " noseq";
  if (const auto* bd_seq = find_metric(payload, kBdSeqMetric))
    line += " bdSeq=" + std::to_string(bd_seq->long_value());
  // QoS and retain show up only when they differ from 0 and false. The scripts stay short, yet a
  // message retained by mistake still breaks the comparison.
  if (action.qos != 0) line += " qos=" + std::to_string(action.qos);
  if (action.retain) line += " RETAINED";
  return line;
}

// With false it is a well-formed command for the right metric that the session must still refuse;
// only true asks for a rebirth.
std::string rebirth_command(bool value) {
  SparkplugWire command;
  auto* metric = command.add_metrics();
  metric->set_name(kRebirthMetric);
  metric->set_datatype(wire_number(SparkplugDataType::kBoolean));
  metric->set_boolean_value(value);
  return command.SerializeAsString();
}

// The last two fields are given both, singly and not at all. The number and order of the metrics
// matter too: the alias test counts on three per device with val_0504 last.
std::vector<DeviceMetric> meter_metrics() {
  return {{"val_0500", SparkplugDataType::kFloat, 0, "Voltage", "V"},
          {"val_0502", SparkplugDataType::kFloat, 0, {}, "A"},
          {"val_0504", SparkplugDataType::kFloat, 0, {}, {}}};
}

// One edge node for one test. Its lines pile up over several connections, so a script can run from
// one session into the next.
struct Harness {
  explicit Harness(std::optional<std::string> primary_host)
      : session(
            {SparkplugNode("plant", "group", "gw", "node"), std::move(primary_host), "0.9.0", true},
            store) {}
  // Must stay declared before session: members are initialised in declaration order, and session's
  // constructor is given this store.
  InMemoryBdSeqStore store;
  EdgeSession session;
  std::vector<std::string> lines;
  void take(const std::vector<SessionAction>& actions) {
    for (const auto& action : actions) lines.push_back(line_of(action));
  }
  // The will is wrapped as a publish action so that line_of can render it. Its line comes first
  // because the will travels in the CONNECT, before any subscription or birth.
  void connect() {
    const ConnectPlan plan = session.prepare_connect(kNow);
    lines.push_back("CONNECT will=" +
                    line_of({SessionAction::Kind::kPublish, plan.will_topic, plan.will_payload,
                             plan.will_qos, plan.will_retain}));
    take(session.on_connected(kNow));
  }
  // Sends a live record, taken 1000 before kNow, whose last metric has no value. While the device
  // is not born the session returns no action, so no line is added.
  void data(const std::string& device) {
    take(session.record(device,
                        {{"val_0500", 230.f}, {"val_0502", 1.f}, {"val_0504", std::nullopt}},
                        kNow - 1000, false, kNow));
  }
  // Builds the host's STATE JSON: state(true, 20) passes {"online": true, "timestamp": 20}. The
  // timestamp decides whether the session heeds it.
  void state(bool online, std::uint64_t time) {
    take(session.on_primary_host_state(std::string(R"({"online": )") + (online ? "true" : "false") +
                                           ", \"timestamp\": " + std::to_string(time) + "}",
                                       kNow));
  }
};

// Expected after each CONNECT and before any birth, so that no command sent in answer to a birth
// is missed. With a primary host the STATE subscription follows these two.
const std::vector<std::string> kSubscriptions = {"SUB spBv1.0/plant/NCMD/gw",
                                                 "SUB spBv1.0/plant/DCMD/gw/+"};

// Flattens the parts in order, which lets a script mix the shared subscriptions with lines of its
// own.
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The expected lines are the full output of the steps: a message too many fails the scenario just
// as a missing one does.
struct Scenario {
  const char* name;
  std::optional<std::string> primary_host;
  std::function<void(Harness&)> steps;
  std::vector<std::string> expected;
};

TEST(SparkplugSession, ScenariosPublishTheRightMessagesInOrder) {
  const std::string will0 = "CONNECT will=PUB NDEATH noseq bdSeq=0 qos=1";
  const std::string will1 = "CONNECT will=PUB NDEATH noseq bdSeq=1 qos=1";
  const Scenario scenarios[] = {
      {"births at once without a primary host, then data", std::nullopt,
       [](Harness& h) {
         // The devices are added before any connection, so their births come out of on_connected.
         // Births and data of both devices draw on one seq: 0 for the NBIRTH, 1 and 2 for the
         // DBIRTHs, 3 and 4 for the data.
         h.session.add_device("meter1", meter_metrics(), kNow);
         h.session.add_device("meter2", meter_metrics(), kNow);
         h.connect();
         h.data("meter1");
         h.data("meter2");
       },
       joined({{will0},
               kSubscriptions,
               {"PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1", "PUB DBIRTH/meter2 seq=2",
                "PUB DDATA/meter1 seq=3", "PUB DDATA/meter2 seq=4"}})},
      {"no birth and no data until the primary host is online", std::string("scada"),
       [](Harness& h) {
         // The first data call and the offline STATE leave no line. Only the STATE at 20 brings
         // the births, so the second data call gets seq 2.
         h.session.add_device("meter1", meter_metrics(), kNow);
         h.connect();
         h.data("meter1");
         h.state(false, 10);
         h.state(true, 20);
         h.data("meter1");
       },
       joined({{will0},
               kSubscriptions,
               {"SUB spBv1.0/STATE/scada", "PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1",
                "PUB DDATA/meter1 seq=2"}})},
      {"primary host offline: NDEATH, disconnect, a new bdSeq, wait again", std::string("scada"),
       [](Harness& h) {
         // The latest STATE time outlives the connection: after the offline at 30, an online at 25
         // is stale even in the second session, and only the one at 40 brings births, with bdSeq 1
         // and seq from 0 again.
         h.session.add_device("meter1", meter_metrics(), kNow);
         h.connect();
         h.state(true, 20);
         h.state(false, 30);
         h.connect();
         h.state(false, 30);  // the retained offline again
         h.state(true, 25);   // older than the latest seen: ignored
         h.state(true, 40);
       },
       joined(
           {{will0},
            kSubscriptions,
            {"SUB spBv1.0/STATE/scada", "PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1",
             "PUB NDEATH noseq bdSeq=0 qos=1", "DISCONNECT", will1},
            kSubscriptions,
            {"SUB spBv1.0/STATE/scada", "PUB NBIRTH seq=0 bdSeq=1", "PUB DBIRTH/meter1 seq=1"}})},
      {"rebirth: NBIRTH at seq 0 with the same bdSeq, then every DBIRTH", std::nullopt,
       [](Harness& h) {
         // The refused command yields a report and takes no seq. The accepted one starts again at
         // 0, so the data after it has seq 2 once more, not 3.
         h.session.add_device("meter1", meter_metrics(), kNow);
         h.connect();
         h.data("meter1");
         h.take(h.session.on_node_command(rebirth_command(false), kNow));
         h.take(h.session.on_node_command(rebirth_command(true), kNow));
         h.data("meter1");
       },
       joined(
           {{will0},
            kSubscriptions,
            {"PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1", "PUB DDATA/meter1 seq=2",
             "REPORT an NCMD for \"Node Control/Rebirth\" was ignored: this node carries out only "
             "Node Control/Rebirth = true",
             "PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1", "PUB DDATA/meter1 seq=2"}})},
      {"devices going offline, online, added and removed", std::nullopt,
       [](Harness& h) {
         // Going offline or online changes no device count, so it gives a DDEATH or DBIRTH alone.
         // Adding meter3 and removing meter2 do change it, hence the NDATA after each, at seq 5
         // and 7.
         h.session.add_device("meter1", meter_metrics(), kNow);
         h.session.add_device("meter2", meter_metrics(), kNow);
         h.take(h.session.device_offline("meter2", kNow));  // before the session: nothing to say
         h.connect();
         h.data("meter2");  // offline, not born: kept by the caller
         h.take(h.session.device_online("meter2", kNow));
         h.take(h.session.device_offline("meter1", kNow));
         h.take(h.session.device_offline("meter1", kNow));  // already dead: no second DDEATH
         h.take(h.session.add_device("meter3", meter_metrics(), kNow));
         h.take(h.session.remove_device("meter2", kNow));
       },
       joined({{will0},
               kSubscriptions,
               {"PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1", "PUB DBIRTH/meter2 seq=2",
                "PUB DDEATH/meter1 seq=3", "PUB DBIRTH/meter3 seq=4", "PUB NDATA seq=5",
                "PUB DDEATH/meter2 seq=6", "PUB NDATA seq=7"}})},
      {"a removed device draining: born on a rebirth, sends, then dies without a count",
       std::nullopt,
       [](Harness& h) {
         // The count drops when the device is retired, which is the NDATA at seq 3. The final
         // removal therefore sends only the DDEATH.
         h.session.add_device("meter1", meter_metrics(), kNow);
         h.session.add_device("meter2", meter_metrics(), kNow);
         h.connect();
         h.take(h.session.retire_device("meter2", kNow));
         h.take(h.session.retire_device("meter2", kNow));  // already leaving: nothing
         h.take(h.session.on_node_command(rebirth_command(true), kNow));
         h.data("meter2");
         h.take(h.session.remove_device("meter2", kNow));
       },
       joined({{will0},
               kSubscriptions,
               {"PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1", "PUB DBIRTH/meter2 seq=2",
                "PUB NDATA seq=3", "PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1",
                "PUB DBIRTH/meter2 seq=2", "PUB DDATA/meter2 seq=3", "PUB DDEATH/meter2 seq=4"}})},
      {"a lost connection: the next session births again with a new bdSeq", std::nullopt,
       [](Harness& h) {
         // No NDEATH line follows the loss, since publishing the will is the broker's part. The
         // data call in between yields nothing, and the new session moves to bdSeq 1.
         h.session.add_device("meter1", meter_metrics(), kNow);
         h.connect();
         h.session.on_connection_lost();
         h.data("meter1");
         h.connect();
       },
       joined({{will0},
               kSubscriptions,
               {"PUB NBIRTH seq=0 bdSeq=0", "PUB DBIRTH/meter1 seq=1", will1},
               kSubscriptions,
               {"PUB NBIRTH seq=0 bdSeq=1", "PUB DBIRTH/meter1 seq=1"}})},
  };
  // A new harness, and so a new store, for each scenario: bdSeq starts at 0 every time.
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Harness harness(scenario.primary_host);
    scenario.steps(harness);
    EXPECT_EQ(harness.lines, scenario.expected);
  }
}

// A device leaving (its rows still going out) is not counted in the NBIRTH
// or NDATA; taken back, it is counted again.
TEST(SparkplugSession, LeavingDevicesAreNotCounted) {
  Harness h(std::nullopt);
  h.session.add_device("meter1", meter_metrics(), kNow);
  h.session.add_device("meter2", meter_metrics(), kNow);
  h.connect();
  // Gives the first device count found in the actions, or -1 when none carries one, which no real
  // count can equal.
  const auto count_in = [](const std::vector<SessionAction>& actions) {
    for (const SessionAction& action : actions) {
      const auto payload = parse_sparkplug(action.payload);
      if (const auto* count = find_metric(payload, kDeviceCountMetric))
        return static_cast<std::int64_t>(count->long_value());
    }
    return std::int64_t{-1};
  };
  // Of two devices, retiring one leaves 1 and a rebirth repeats 1; resuming it gives 2, and
  // removing it 1 again.
  EXPECT_EQ(count_in(h.session.retire_device("meter2", kNow)), 1);
  EXPECT_EQ(count_in(h.session.on_node_command(rebirth_command(true), kNow)), 1);
  EXPECT_EQ(count_in(h.session.resume_device("meter2", kNow)), 2);
  EXPECT_EQ(count_in(h.session.remove_device("meter2", kNow)), 1);
}

// What comes from outside and cannot be used is reported once per kind and
// counted, and changes nothing: the node keeps its session and its seq.
TEST(SparkplugSession, UnusableStateAndCommandsAreReportedOnceAndChangeNothing) {
  Harness harness(std::string("scada"));
  harness.session.add_device("meter1", meter_metrics(), kNow);
  harness.connect();
  // Drops the CONNECT and subscription lines, so the indexes below start at the first unusable
  // STATE.
  harness.lines.clear();
  harness.take(harness.session.on_primary_host_state("online", kNow));
  // Valid JSON this time, but online is a string. It is counted without a second report, and the
  // session goes on waiting for the host.
  harness.take(harness.session.on_primary_host_state(R"({"online": "yes", "timestamp": 1})", kNow));
  EXPECT_EQ(harness.session.phase(), SessionPhase::kWaitingForPrimaryHost);
  harness.state(true, 20);
  harness.take(harness.session.on_node_command(std::string("\xff\xff", 2), kNow));
  harness.take(harness.session.on_node_command(std::string("\xff\xff", 2), kNow));
  harness.take(harness.session.on_node_command(rebirth_command(false), kNow));
  harness.take(harness.session.on_node_command(rebirth_command(false), kNow));
  harness.data("meter1");
  // Six unusable messages give three reports, one per kind; two births and one DDATA make up the
  // rest.
  ASSERT_EQ(harness.lines.size(), 6u);
  EXPECT_EQ(harness.lines[0].rfind("REPORT STATE message refused: not JSON", 0), 0u)
      << harness.lines[0];
  EXPECT_NE(harness.lines[0].find("spBv1.0/STATE/scada"), std::string::npos) << harness.lines[0];
  EXPECT_EQ(harness.lines[1], "PUB NBIRTH seq=0 bdSeq=0");
  EXPECT_EQ(harness.lines[2], "PUB DBIRTH/meter1 seq=1");
  EXPECT_EQ(harness.lines[3].rfind("REPORT an NCMD of 2 bytes is not a Sparkplug B payload", 0), 0u)
      << harness.lines[3];
  EXPECT_EQ(harness.lines[4].rfind("REPORT an NCMD for \"Node Control/Rebirth\" was ignored", 0),
            0u)
      << harness.lines[4];
  // The DBIRTH had seq 1, so 2 here shows that the four refused commands used up none.
  EXPECT_EQ(harness.lines[5], "PUB DDATA/meter1 seq=2");
  EXPECT_EQ(harness.session.malformed_states(), 2u);
  EXPECT_EQ(harness.session.commands().malformed(), 2u);
  EXPECT_EQ(harness.session.commands().unsupported(), 2u);
}

TEST(SparkplugSession, SeqWrapsFrom255ToZeroAcrossData) {
  Harness harness(std::nullopt);
  harness.session.add_device("meter1", meter_metrics(), kNow);
  harness.connect();
  // The births took 0 and 1, so the loop's message n carries seq n modulo 256: 255 gives 255, and
  // 256 wraps to 0.
  for (int message = 2; message <= 256; ++message) harness.data("meter1");
  EXPECT_EQ(harness.lines.back(), "PUB DDATA/meter1 seq=0");
  EXPECT_EQ(harness.lines[harness.lines.size() - 2], "PUB DDATA/meter1 seq=255");
}

TEST(SparkplugSession, AliasesAreUniqueAcrossTheNodeAndDataUsesThem) {
  Harness harness(std::nullopt);
  harness.session.add_device("meter1", meter_metrics(), kNow);
  harness.session.add_device("meter2", meter_metrics(), kNow);
  // Calls the session directly instead of connect(), because the payloads are needed and the
  // harness keeps only text.
  harness.session.prepare_connect(kNow);
  const auto actions = harness.session.on_connected(kNow);
  std::set<std::uint64_t> aliases;
  int declared = 0;
  for (const auto& action : actions) {
    if (action.topic.find("/DBIRTH/") == std::string::npos) continue;
    const SparkplugWire birth = parse_sparkplug(action.payload);
    for (const auto& metric : birth.metrics()) {
      ++declared;
      EXPECT_NE(metric.alias(), 0u);
      aliases.insert(metric.alias());
    }
  }
  EXPECT_EQ(declared, 6);
  EXPECT_EQ(aliases.size(), 6u);
  // val_0504 of meter2 is the last of the six metrics declared, hence alias 6 below. Data names
  // its metric by that alias alone, which is why an alias may not repeat across devices.
  const auto data = harness.session.record("meter2", {{"val_0504", 1.f}}, kNow, true, kNow);
  ASSERT_EQ(data.size(), 1u);
  const auto metric = parse_sparkplug(data[0].payload).metrics(0);
  EXPECT_FALSE(metric.has_name());
  EXPECT_EQ(metric.alias(), 6u);
  EXPECT_TRUE(metric.is_historical());
}

TEST(SparkplugSession, RefusalsNameTheDeviceOrMessage) {
  Harness harness(std::string("scada"));
  harness.session.add_device("meter1", meter_metrics(), kNow);
  EXPECT_THROW(harness.session.add_device("meter1", meter_metrics(), kNow), SparkplugError);
  // A slash in the name would add a level to the device's topics.
  EXPECT_THROW(harness.session.add_device("meter/2", meter_metrics(), kNow), SparkplugError);
  EXPECT_THROW(harness.session.device_online("meter9", kNow), SparkplugError);
  // Caught by hand because the message must name the metric. The session was never connected, so
  // the refusal doesn't wait for a birth.
  try {
    harness.session.record("meter1", {{"val_0999", 1.f}}, kNow, false, kNow);
    ADD_FAILURE() << "an undeclared metric was accepted";
  } catch (const SparkplugError& error) {
    EXPECT_NE(std::string(error.what()).find("val_0999"), std::string::npos);
  }
  // The host id becomes part of the STATE topic subscribed to, where + is an MQTT wildcard; the
  // constructor itself refuses it.
  EXPECT_THROW(EdgeSession({SparkplugNode("g", "k", "n", "k"), std::string("a+b"), "v", true},
                           harness.store),
               SparkplugError);
}

}  // namespace
}  // namespace smd::sparkplug
