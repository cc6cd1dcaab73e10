// The publisher's parts that need no broker: a device's window over its
// seqs, the words for a failed connection, the inbox the other threads post
// to, and the allowance of what a broker may send.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <poll.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "publish/incoming_allowance.h"
#include "publish/mqtt_failure_text.h"
#include "publish/publish_window.h"
#include "publish/publisher_inbox.h"

namespace {

using smd_runtime::PublishWindow;

// One step on a window and what it must say afterwards.
struct WindowStep {
  enum Op { hand_out, acknowledge, skip_to } op;
  std::int64_t seq;
  bool result;  // hand_out, acknowledge: the call's answer; skip_to: covered anything
  // acked is the highest seq with nothing unacknowledged at or below it, handed the highest seq
  // given out so far. Both begin at the case's start, and a skip can raise both: skip_to 20 with
  // handed at 6 leaves them at 20 and 20.
  std::int64_t acked, handed;
  // Counts the handed-out seqs above acked, even those whose own acknowledgement has come: with
  // 11, 12 and 13 handed out and 13 acknowledged, it is still 3.
  std::size_t in_flight;
};
struct WindowCase {
  const char* name;
  std::int64_t start;
  std::vector<WindowStep> steps;
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class PublishWindowTest : public ::testing::TestWithParam<WindowCase> {};

// The steps of a case share one window, so each row's numbers build on the rows before it. All
// three readings are checked after every call, which also shows that a refused call leaves the
// window as it was.
TEST_P(PublishWindowTest, AckedRisesOnlyOverAnUnbrokenRun) {
  const WindowCase& c = GetParam();
  PublishWindow window(c.start);
  EXPECT_EQ(window.acked(), c.start);
  EXPECT_EQ(window.handed(), c.start);
  int step = 0;
  for (const WindowStep& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(step++));
    switch (s.op) {
      case WindowStep::hand_out:
        EXPECT_EQ(window.hand_out(s.seq), s.result);
        break;
      case WindowStep::acknowledge:
        EXPECT_EQ(window.acknowledge(s.seq), s.result);
        break;
      case WindowStep::skip_to:
        // skip_to answers with a number, but the table records only whether it is above zero, so a
        // change in what it counts would not show here.
        EXPECT_EQ(window.skip_to(s.seq) > 0, s.result);
        break;
    }
    EXPECT_EQ(window.acked(), s.acked);
    EXPECT_EQ(window.handed(), s.handed);
    EXPECT_EQ(window.in_flight(), s.in_flight);
  }
}

// Short names keep each table row on one line: {A, 13, true, 10, 13, 3} acknowledges 13, expects
// true, then acked 10, handed 13 and 3 in flight.
constexpr auto H = WindowStep::hand_out;
constexpr auto A = WindowStep::acknowledge;
constexpr auto S = WindowStep::skip_to;

// In the first skip case 1, 2 and 3 are in flight and 3 is already acknowledged. Skipping to 2
// closes the gap below 3, so acked goes to 3 and not to 2, and the late acknowledgement of 1 then
// answers false. Skipping to 20 when only 6 was handed out moves handed as well, so 15 is refused
// and 21 is accepted.
INSTANTIATE_TEST_SUITE_P(Cases, PublishWindowTest,
                         ::testing::Values(WindowCase{"InOrder",
                                                      0,
                                                      {{H, 1, true, 0, 1, 1},
                                                       {H, 2, true, 0, 2, 2},
                                                       {A, 1, true, 1, 2, 1},
                                                       {A, 2, true, 2, 2, 0}}},
                                           WindowCase{"OutOfOrderWaitsForTheGap",
                                                      10,
                                                      {{H, 11, true, 10, 11, 1},
                                                       {H, 12, true, 10, 12, 2},
                                                       {H, 13, true, 10, 13, 3},
                                                       {A, 13, true, 10, 13, 3},
                                                       {A, 12, true, 10, 13, 3},
                                                       {A, 11, true, 13, 13, 0}}},
                                           WindowCase{"RepeatsAndStrangersChangeNothing",
                                                      0,
                                                      {{H, 1, true, 0, 1, 1},
                                                       {H, 1, false, 0, 1, 1},
                                                       {A, 7, false, 0, 1, 1},
                                                       {A, 1, true, 1, 1, 0},
                                                       {A, 1, false, 1, 1, 0},
                                                       {H, 1, false, 1, 1, 0}}},
                                           WindowCase{"SkipDropsWhatIsInFlightBelowTheFloor",
                                                      0,
                                                      {{H, 1, true, 0, 1, 1},
                                                       {H, 2, true, 0, 2, 2},
                                                       {H, 3, true, 0, 3, 3},
                                                       {A, 3, true, 0, 3, 3},
                                                       {S, 2, true, 3, 3, 0},
                                                       {A, 1, false, 3, 3, 0}}},
                                           WindowCase{"SkipAboveWhatWasHandedOut",
                                                      5,
                                                      {{H, 6, true, 5, 6, 1},
                                                       {S, 20, true, 20, 20, 0},
                                                       {H, 15, false, 20, 20, 0},
                                                       {H, 21, true, 20, 21, 1}}},
                                           WindowCase{
                                               "SkipBelowAckedIsNothing",
                                               8,
                                               {{S, 3, false, 8, 8, 0}, {S, 8, false, 8, 8, 0}}}),
                         [](const ::testing::TestParamInfo<WindowCase>& param_info) {
                           // gtest makes this part of the test's name, so case names must be
                           // unique within the suite and hold only letters, digits and
                           // underscores.
                           return std::string(param_info.param.name);
                         });

// The host, port, client id and file paths set here are quoted in the expected texts below, so a
// change to one of them has to be made in both places.
smd_runtime::MqttConfig broker(bool tls) {
  smd_runtime::MqttConfig config;
  config.host = "broker.example";
  config.port = tls ? 8883 : 1883;
  config.client_id = "gateway-1";
  // The tls member is filled only for a TLS broker. The tables rely on that: a lost connection
  // with an alert in its log line is a TLS failure here, while on a plain connection a log line
  // changes nothing.
  if (tls) {
    smd_runtime::MqttTlsConfig files;
    files.ca_file = "/etc/smd/ca.pem";
    files.cert_file = "/etc/smd/client.pem";
    files.key_file = "/etc/smd/client.key";
    config.tls = files;
  }
  return config;
}

struct FailureCase {
  const char* name;
  // The tables fill this by position: the libmosquitto result code, an errno value, a log line,
  // and the code a broker refuses with. The errno is set only beside MOSQ_ERR_ERRNO and the
  // refusal code only beside MOSQ_ERR_CONN_REFUSED.
  smd_runtime::ConnectionFailure failure;
  bool tls;
  const char* expected;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ConnectionFailureTextTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectionFailureTextTest, NamesTheCauseAndTheSettingToCheck) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(smd_runtime::connection_failure_text(c.failure, broker(c.tls)), c.expected);
}

// The whole text is compared, so any change of wording shows up here. A TLS log line is cut to its
// last words: "error:0A000086:SSL routines::certificate verify failed" gives "certificate verify
// failed", and the host name line loses its "Error: " and its full stop. An alert in the log
// outweighs the result code: MOSQ_ERR_CONN_LOST with "tlsv1 alert unknown ca" still reads as a TLS
// failure, because a broker can reject the client certificate after the client has finished its
// side of the handshake.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionFailureTextTest,
    ::testing::Values(
        FailureCase{"NothingListens",
                    {MOSQ_ERR_ERRNO, ECONNREFUSED, "", 0},
                    false,
                    "connection refused: nothing listens there (is the broker running, and is "
                    "1883 its port? see publish.mqtt.port)"},
        FailureCase{"Unreachable",
                    {MOSQ_ERR_ERRNO, EHOSTUNREACH, "", 0},
                    false,
                    "No route to host (is broker.example reachable from here?)"},
        FailureCase{"ClosedByThePeer", {MOSQ_ERR_ERRNO, 0, "", 0}, false, "connection lost"},
        FailureCase{"NameDoesNotResolve",
                    {MOSQ_ERR_EAI, 0, "", 0},
                    false,
                    "the host name \"broker.example\" does not resolve (see publish.mqtt.host)"},
        FailureCase{"ClientIdRefused",
                    {MOSQ_ERR_CONN_REFUSED, 0, "", 2},
                    false,
                    "the broker refused the client id \"gateway-1\" (publish.mqtt.clientId)"},
        FailureCase{"BadPassword",
                    {MOSQ_ERR_CONN_REFUSED, 0, "", 4},
                    false,
                    "the broker refused the user name or password (check publish.mqtt.username "
                    "and publish.mqtt.passwordFile)"},
        FailureCase{"NotAuthorised",
                    {MOSQ_ERR_CONN_REFUSED, 0, "", 5},
                    false,
                    "the broker refused the login: not authorised (check publish.mqtt.username, "
                    "publish.mqtt.passwordFile and the broker's access rules)"},
        FailureCase{"KeepAlive",
                    {MOSQ_ERR_KEEPALIVE, 0, "", 0},
                    false,
                    "the broker stopped answering within the keep-alive"},
        FailureCase{"NotMqtt",
                    {MOSQ_ERR_PROTOCOL, 0, "", 0},
                    false,
                    "protocol error (is an MQTT broker listening on that port?)"},
        FailureCase{"CertificateOfAnotherCa",
                    {MOSQ_ERR_TLS, 0,
                     "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed", 0},
                    true,
                    "TLS failed: certificate verify failed: the broker's certificate does not "
                    "verify against publish.mqtt.tls.caFile /etc/smd/ca.pem (signed by another "
                    "CA, or expired)"},
        FailureCase{"CertificateForAnotherName",
                    {MOSQ_ERR_TLS, 0, "Error: host name verification failed.", 0},
                    true,
                    "TLS failed: host name verification failed: the broker's certificate is not "
                    "issued for broker.example (publish.mqtt.host)"},
        FailureCase{"ClientCertificateRefusedAfterTheHandshake",
                    {MOSQ_ERR_CONN_LOST, 0,
                     "OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert unknown ca", 0},
                    true,
                    "TLS failed: tlsv1 alert unknown ca: the broker refused our client "
                    "certificate publish.mqtt.tls.certFile /etc/smd/client.pem"},
        FailureCase{"TlsWithoutWords",
                    {MOSQ_ERR_TLS, 0, "", 0},
                    true,
                    "TLS failed (check publish.mqtt.tls and that the broker speaks TLS on this "
                    "port)"},
        // Without TLS a log line does not turn a lost connection into a TLS failure.
        FailureCase{"PlainLostWithALogLine",
                    {MOSQ_ERR_CONN_LOST, 0, "Error: something", 0},
                    false,
                    "connection lost"}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(TlsFailureText, ClientCertificateWantedWhenNoneIsSet) {
  smd_runtime::MqttConfig config = broker(true);
  // With no client certificate set, the words must ask for one instead of saying that the broker
  // refused ours. Only the two paths are cleared; config.tls itself stays set.
  config.tls->cert_file.clear();
  config.tls->key_file.clear();
  EXPECT_EQ(smd_runtime::tls_failure_text(
                "OpenSSL Error[0]: error:0A00045C:SSL routines::tlsv13 alert certificate required",
                config),
            "TLS failed: tlsv13 alert certificate required: the broker wants a client certificate "
            "(publish.mqtt.tls.certFile and keyFile)");
  // Without a CA file there is no path to quote, so the words name the system's CA folder instead.
  // Only that fragment is searched for, and the rest of the sentence may change.
  config.tls->ca_file.clear();
  EXPECT_NE(smd_runtime::tls_failure_text("routines::certificate verify failed", config)
                .find("(unset: the system's CAs in /etc/ssl/certs)"),
            std::string::npos);
}

// What a failure tells of its cause: TLS words make a TLS failure, a bare
// system error or a lost connection tells nothing, the rest names a cause.
TEST(ConnectionFailureKind, TellsTlsUnexplainedAndNamedApart) {
  using smd_runtime::FailureKind;
  struct KindCase {
    smd_runtime::ConnectionFailure failure;
    bool tls;
    FailureKind expected;
  };
  // Used under two result codes, MOSQ_ERR_CONN_LOST and MOSQ_ERR_ERRNO with EPROTO. Both must come
  // out as tls, since the alert decides and not the code.
  const std::string unknown_ca =
      "OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert unknown ca";
  // The log text splits the EPROTO rows: an alert gives tls, an unexpected end of file or no text
  // gives unexplained. MOSQ_ERR_TLS is tls even without text. ECONNREFUSED and EHOSTUNREACH are
  // system errors too, yet they count as named because they point to something to check, which
  // ECONNRESET and errno 0 do not.
  const std::vector<KindCase> cases = {
      {{MOSQ_ERR_CONN_LOST, 0, unknown_ca, 0}, true, FailureKind::tls},
      // The broker closed the connection without an alert: no reason given.
      {{MOSQ_ERR_ERRNO, EPROTO,
        "OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading", 0},
       true,
       FailureKind::unexplained},
      {{MOSQ_ERR_ERRNO, EPROTO, unknown_ca, 0}, true, FailureKind::tls},
      {{MOSQ_ERR_TLS, 0, "", 0}, true, FailureKind::tls},
      {{MOSQ_ERR_ERRNO, EPROTO, "", 0}, true, FailureKind::unexplained},
      {{MOSQ_ERR_ERRNO, ECONNRESET, "", 0}, true, FailureKind::unexplained},
      {{MOSQ_ERR_ERRNO, 0, "", 0}, false, FailureKind::unexplained},
      {{MOSQ_ERR_CONN_LOST, 0, "", 0}, true, FailureKind::unexplained},
      // Without TLS a log line does not make a TLS failure.
      {{MOSQ_ERR_CONN_LOST, 0, "Error: something", 0}, false, FailureKind::unexplained},
      {{MOSQ_ERR_ERRNO, ECONNREFUSED, "", 0}, true, FailureKind::named},
      {{MOSQ_ERR_ERRNO, EHOSTUNREACH, "", 0}, false, FailureKind::named},
      {{MOSQ_ERR_CONN_REFUSED, 0, "", 5}, true, FailureKind::named},
      {{MOSQ_ERR_EAI, 0, "", 0}, false, FailureKind::named},
      {{MOSQ_ERR_KEEPALIVE, 0, "", 0}, false, FailureKind::named},
      {{MOSQ_ERR_PROTOCOL, 0, "", 0}, false, FailureKind::named},
  };
  for (const KindCase& c : cases) {
    // The rows have no names, so the failure's own words mark the row when a check fails.
    SCOPED_TRACE(smd_runtime::connection_failure_text(c.failure, broker(c.tls)));
    EXPECT_EQ(smd_runtime::connection_failure_kind(c.failure, broker(c.tls)), c.expected);
  }
}

// The zero timeout makes poll answer at once, and nothing is read from the descriptor, so asking
// does not use up the wake-up. A failing poll returns -1 and counts as not readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The inbox wakes its reader once per batch, keeps the latest status per
// device, and drops the oldest alarms beyond its bound, counting them.
TEST(PublisherInbox, WakesOncePerBatchAndBoundsTheAlarms) {
  smd_runtime::PublisherInbox inbox(3);
  EXPECT_FALSE(readable(inbox.fd()));
  inbox.committed(7);
  EXPECT_TRUE(readable(inbox.fd()));
  EXPECT_FALSE(inbox.urgent()) << "commits alone may gather";
  // Device 7 is posted twice before the reader takes anything; the set taken below holds it once.
  inbox.committed(8);
  inbox.committed(7);
  inbox.status(7, "online");
  inbox.status(7, "offline");
  // No alarm has been posted yet, so the statuses alone make the inbox urgent.
  EXPECT_TRUE(inbox.urgent());
  // With a bound of 3, alarm 4 pushes out alarm 1 and alarm 5 pushes out alarm 2: two are counted
  // as dropped, and 3, 4 and 5 wait in that order.
  for (int i = 1; i <= 5; ++i) inbox.alarm(8, "alarm " + std::to_string(i));
  EXPECT_EQ(inbox.alarms_dropped(), 2u);

  // The argument is the room for alarms: of 3, 4 and 5 the first two come out, and 5 stays for the
  // next call.
  smd_runtime::PublisherInbox::Taken taken = inbox.take(2);
  // The descriptor goes quiet although alarm 5 still waits, so a reader that had too little room
  // cannot count on it to be woken for the rest.
  EXPECT_FALSE(readable(inbox.fd()));
  EXPECT_EQ(taken.committed, (std::set<std::uint32_t>{7, 8}));
  ASSERT_EQ(taken.statuses.size(), 1u);
  EXPECT_EQ(taken.statuses[0].second, "offline");
  ASSERT_EQ(taken.alarms.size(), 2u);
  EXPECT_EQ(taken.alarms[0].line, "alarm 3");
  EXPECT_EQ(inbox.alarms_waiting(), 1u) << "alarms beyond the room asked for stay";
  EXPECT_FALSE(taken.stop);

  // A stop wakes the reader but does not discard what waits: the next take brings both the stop
  // and alarm 5.
  inbox.request_stop();
  EXPECT_TRUE(readable(inbox.fd()));
  taken = inbox.take(10);
  EXPECT_TRUE(taken.stop);
  ASSERT_EQ(taken.alarms.size(), 1u);
  EXPECT_EQ(taken.alarms[0].line, "alarm 5");
}

struct AllowanceCase {
  std::uint64_t received, packets;
  std::int64_t elapsed_s;
  bool allowed;
};

TEST(IncomingAllowance, CutsOffWhatNoPublisherIsSent) {
  const smd_runtime::IncomingAllowance allowance;
  // The allowance grows with the packets counted. For 10000 packets at 0 s, 1688704 bytes pass and
  // 1688769 do not, so the limit lies between the two. The handshake row passes 614400 bytes with
  // no packet counted at all, and 64u << 20 is 67108864 bytes against a single packet, far past
  // the limit.
  const std::vector<AllowanceCase> cases = {
      {4, 1, 0, true},                            // a CONNACK
      {600 * 1024, 0, 0, true},                   // a TLS handshake with a long chain
      {(1u << 20) + 64 * 10002, 10000, 0, true},  // ten thousand PUBACKs in TLS records
      {(1u << 20) + 64 * 10003 + 1, 10000, 0, false},
      {(1u << 20) + 64 * 4 + 1, 1, 30, true},  // pings over a keep-alive
      {64u << 20, 1, 0, false},                // the start of a 260 MB PUBLISH
  };
  for (const AllowanceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " bytes, " + std::to_string(c.packets) + " packets");
    // The last argument is the keep-alive in seconds, so the row with 30 s elapsed spans one full
    // keep-alive. The allowance object is const and shared, and every row passes its own totals,
    // so the order of the rows does not matter.
    EXPECT_EQ(allowance.allows(c.received, c.packets, c.elapsed_s, 30), c.allowed);
  }
}

}  // namespace
