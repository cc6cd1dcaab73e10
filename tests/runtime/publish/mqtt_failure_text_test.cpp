// The words for a failed broker connection: the cause and the setting to
// check, and what a failure tells of its cause (TLS, none, named).
#include "publish/mqtt_failure_text.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

// Builds the settings that the expected texts quote back, such as broker.example, gateway-1, port
// 1883 and the paths under /etc/smd. A change to a value here has to be made in the tables below
// as well, since they spell these values out.
smd::config::MqttConfig broker(bool tls) {
  smd::config::MqttConfig config;
  config.host = "broker.example";
  config.port = tls ? 8883 : 1883;
  config.client_id = "gateway-1";
  if (tls) {
    // The tls member is filled only for a TLS broker. Left unset, it stands for a plain
    // connection, and that lets one failure be judged both with and without TLS.
    smd::config::MqttTlsConfig files;
    files.ca_file = "/etc/smd/ca.pem";
    files.cert_file = "/etc/smd/client.pem";
    files.key_file = "/etc/smd/client.key";
    config.tls = files;
  }
  return config;
}

// One row of the wording table: a failure, the kind of broker it happened on and the full text it
// must give.
struct FailureCase {
  const char* name;
  // Filled by position: the libmosquitto result code, the errno that goes with it, the last
  // library log line, and the CONNACK return code of a refused login. With MOSQ_ERR_CONN_REFUSED
  // the last value picks the text: 2 is a refused client id, 4 a bad user name or password, 5 not
  // authorised.
  smd::publish::ConnectionFailure failure;
  bool tls;
  // Compared as a whole, not searched for, so a changed comma in the message fails the row.
  const char* expected;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of FailureCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Holds no state. It ties the parameter type to the suite name that TEST_P and the instantiation
// below share.
class ConnectionFailureTextTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectionFailureTextTest, NamesTheCauseAndTheSettingToCheck) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(smd::publish::connection_failure_text(c.failure, broker(c.tls)), c.expected);
}

// Rows with the same result code differ in the other values: MOSQ_ERR_ERRNO with ECONNREFUSED asks
// about the port, while with errno 0 it is just "connection lost". The words "No route to host"
// are the system's own text for EHOSTUNREACH. Of a TLS log line only the reason stays: "Error:
// host name verification failed." loses its prefix and its full stop before the advice is added.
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
      // This becomes the last part of the test's name, so each row's name must be unique and made
      // of letters, digits or underscores.
      return std::string(param_info.param.name);
    });

// Calls the TLS wording directly, with settings the table above cannot express: TLS is on, but its
// files are missing one after another.
TEST(TlsFailureText, ClientCertificateWantedWhenNoneIsSet) {
  smd::config::MqttConfig config = broker(true);
  // Clearing the paths keeps config.tls itself set, so this is still a TLS broker, now without a
  // client certificate to show.
  config.tls->cert_file.clear();
  config.tls->key_file.clear();
  EXPECT_EQ(smd::publish::tls_failure_text(
                "OpenSSL Error[0]: error:0A00045C:SSL routines::tlsv13 alert certificate required",
                config),
            "TLS failed: tlsv13 alert certificate required: the broker wants a client certificate "
            "(publish.mqtt.tls.certFile and keyFile)");
  // The same config goes on without a CA file too. The message then has no path to quote and must
  // name the system's CAs instead.
  config.tls->ca_file.clear();
  EXPECT_NE(smd::publish::tls_failure_text("routines::certificate verify failed", config)
                .find("(unset: the system's CAs in /etc/ssl/certs)"),
            std::string::npos);
}

// What a failure tells of its cause: TLS words make a TLS failure, a bare
// system error or a lost connection tells nothing, the rest names a cause.
TEST(ConnectionFailureKind, TellsTlsUnexplainedAndNamedApart) {
  using smd::publish::FailureKind;
  // Has no name field; the loop below labels a row by its failure text.
  struct KindCase {
    smd::publish::ConnectionFailure failure;
    bool tls;
    FailureKind expected;
  };
  // Shared by two rows with different result codes, MOSQ_ERR_CONN_LOST and MOSQ_ERR_ERRNO with
  // EPROTO. Both must come out as tls, so the alert's words decide and not the code.
  const std::string unknown_ca =
      "OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert unknown ca";
  // MOSQ_ERR_TLS is a TLS failure even with an empty log line, whereas EPROTO needs words that
  // give a reason: "unexpected eof while reading" comes from OpenSSL too, yet stays unexplained.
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
    SCOPED_TRACE(smd::publish::connection_failure_text(c.failure, broker(c.tls)));
    EXPECT_EQ(smd::publish::connection_failure_kind(c.failure, broker(c.tls)), c.expected);
  }
}

// A lost connection with no more to say is told by its value, so the
// publisher says "connection lost: CAUSE" without ever saying it twice.
TEST(ConnectionFailureEnd, TellsABareLossFromACause) {
  using smd::publish::ConnectionEnd;
  // Like KindCase, but for the narrower question of whether the text says more than that the
  // connection was lost.
  struct EndCase {
    smd::publish::ConnectionFailure failure;
    bool tls;
    ConnectionEnd expected;
  };
  // This is not the same split as the kind above: ECONNRESET is unexplained there, but counts as
  // with_cause here because its text has the system error to tell.
  const std::vector<EndCase> cases = {
      {{MOSQ_ERR_CONN_LOST, 0, "", 0}, false, ConnectionEnd::lost_without_cause},
      {{MOSQ_ERR_ERRNO, 0, "", 0}, false, ConnectionEnd::lost_without_cause},
      {{MOSQ_ERR_CONN_LOST, 0, "", 0}, true, ConnectionEnd::lost_without_cause},
      // TLS words name the cause of a loss.
      {{MOSQ_ERR_CONN_LOST, 0, "OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert", 0},
       true,
       ConnectionEnd::with_cause},
      {{MOSQ_ERR_ERRNO, ECONNRESET, "", 0}, false, ConnectionEnd::with_cause},
      {{MOSQ_ERR_KEEPALIVE, 0, "", 0}, false, ConnectionEnd::with_cause},
      {{MOSQ_ERR_PROTOCOL, 0, "", 0}, false, ConnectionEnd::with_cause},
  };
  for (const EndCase& c : cases) {
    // Used twice: as the label of a failing row, and below as the check that lost_without_cause
    // goes with exactly the text "connection lost" and with no other.
    const std::string text = smd::publish::connection_failure_text(c.failure, broker(c.tls));
    SCOPED_TRACE(text);
    const ConnectionEnd end = smd::publish::connection_failure_end(c.failure, broker(c.tls));
    EXPECT_EQ(end, c.expected);
    // The value and the words agree.
    EXPECT_EQ(end == ConnectionEnd::lost_without_cause, text == "connection lost");
  }
}

}  // namespace
