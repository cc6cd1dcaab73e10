/*
 * Turns the result code, errno, log line and CONNACK code of a failed connection into a sentence
 * for the operator, a kind of failure and a verdict on whether a cause is known. The three
 * connection_failure functions ask tls_words_given first, since a log line can tell more than the
 * code, and look at the code after that. The CONNACK and TLS helpers supply the longer wording and
 * name the settings to look at where a setting may be at fault.
 */
#include "publish/mqtt_failure_text.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace smd::publish {

namespace {

// Debian's folder of trusted certificate authorities, used when no caFile is given.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

}  // namespace

std::string connack_refusal_text(int code, const MqttConfig& config) {
  // Codes 1 to 5 are the refusals MQTT 3.1.1 defines; other values get the library's own wording.
  switch (code) {
    case 1:
      return "the broker refused the protocol version (MQTT 3.1.1)";
    case 2:
      return "the broker refused the client id \"" + config.client_id + "\" (" + config.section +
             ".clientId)";
    case 3:
      return "the broker says it is unavailable";
    case 4:
      return "the broker refused the user name or password (check " + config.section +
             ".username and " + config.section + ".passwordFile)";
    case 5:
      return "the broker refused the login: not authorised (check " + config.section +
             ".username, " + config.section + ".passwordFile and the broker's access rules)";
    default:
      return std::string("the broker refused the connection: ") + mosquitto_connack_string(code);
  }
}

std::string tls_failure_text(std::string words, const MqttConfig& config) {
  // Keeps only the reason at the end of an OpenSSL line: text ending in `SSL routines::certificate
  // verify failed` becomes `certificate verify failed`. Searching from the right drops everything
  // up to the last `::`.
  const std::size_t routines = words.rfind("::");
  if (routines != std::string::npos) {
    words.erase(0, routines + 2);
  } else if (words.rfind("Error: ", 0) == 0) {
    // 7 is the length of `Error: `.
    words.erase(0, 7);
  }
  while (!words.empty() && (words.back() == '.' || words.back() == '\n')) words.pop_back();
  // Without a tls section the paths read as empty, so the tests below need no check for it.
  const MqttTlsConfig tls = config.tls.value_or(MqttTlsConfig{});
  const auto says = [&](const char* what) { return words.find(what) != std::string::npos; };
  // The first matching phrase decides the advice; words that match none get the general hint in
  // the last branch.
  std::string meaning;
  if (says("host name verification failed")) {
    meaning = "the broker's certificate is not issued for " + config.host + " (" + config.section +
              ".host)";
  } else if (says("certificate verify failed")) {
    meaning =
        "the broker's certificate does not verify against " + config.section + ".tls.caFile " +
        (tls.ca_file.empty() ? std::string("(unset: the system's CAs in ") + kSystemCaPath + ")"
                             : tls.ca_file) +
        " (signed by another CA, or expired)";
  } else if (says("certificate required") || (says("handshake failure") && tls.cert_file.empty())) {
    // `handshake failure` leads here only while no certFile is set. With one set, the phrase does
    // not show that a certificate was missing, so it falls through to the general hint.
    meaning =
        "the broker wants a client certificate (" + config.section + ".tls.certFile and keyFile)";
  } else if (!tls.cert_file.empty() &&
             (says("unknown ca") || says("bad certificate") || says("certificate expired") ||
              says("unsupported certificate"))) {
    // These words are read as a verdict on our certificate only when one is configured; without a
    // certFile they end in the general hint.
    meaning = "the broker refused our client certificate " + config.section + ".tls.certFile " +
              tls.cert_file;
  } else {
    meaning = "check " + config.section + ".tls and that the broker speaks TLS on this port";
  }
  return "TLS failed: " + words + ": " + meaning;
}

namespace {

// A TLS failure after the handshake (the broker's alert that it wants a
// client certificate comes with TLS 1.3 on the first read) reaches us as a
// lost connection; libmosquitto's log line says what it was.
bool tls_words_given(const ConnectionFailure& failure, const MqttConfig& config) {
  const int rc = failure.rc;
  // The log line counts only beside a code that a TLS failure can surface as. With a keep-alive
  // timeout, for example, it is ignored and the code speaks for itself.
  return config.tls && !failure.log_error.empty() &&
         (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || rc == MOSQ_ERR_CONN_LOST ||
          rc == MOSQ_ERR_ERRNO);
}

}  // namespace

std::string connection_failure_text(const ConnectionFailure& failure, const MqttConfig& config) {
  const int rc = failure.rc;
  // Must come before the switch: a lost connection with a logged alert would otherwise read just
  // `connection lost`.
  if (tls_words_given(failure, config)) return tls_failure_text(failure.log_error, config);
  const int error = failure.system_error;
  switch (rc) {
    case MOSQ_ERR_CONN_REFUSED:
      // The library's result says only that the broker refused; the CONNACK code says why.
      return connack_refusal_text(failure.refused_code, config);
    case MOSQ_ERR_ERRNO:
      if (error == ECONNREFUSED) {
        return "connection refused: nothing listens there (is the broker running, and is " +
               std::to_string(config.port) + " its port? see " + config.section + ".port)";
      }
      if (error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH) {
        return std::string(std::strerror(error)) + " (is " + config.host + " reachable from here?)";
      }
      // strerror(0) would read as a success, so a missing errno is reported as a loss.
      if (error == 0) return "connection lost";
      return std::strerror(error);
    case MOSQ_ERR_EAI:
      return "the host name \"" + config.host + "\" does not resolve (see " + config.section +
             ".host)";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return "TLS failed (check " + config.section +
             ".tls and that the broker speaks TLS on this port)";
    case MOSQ_ERR_KEEPALIVE:
      return "the broker stopped answering within the keep-alive";
    case MOSQ_ERR_CONN_LOST:
      return "connection lost";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
      return "protocol error (is an MQTT broker listening on that port?)";
    default:
      return mosquitto_strerror(rc);
  }
}

// Without logged TLS words, the loss has no cause in just the two cases where
// connection_failure_text says `connection lost`. A reset carries ECONNRESET and so counts as a
// cause here, although connection_failure_kind calls it unexplained.
ConnectionEnd connection_failure_end(const ConnectionFailure& failure, const MqttConfig& config) {
  if (tls_words_given(failure, config)) return ConnectionEnd::with_cause;
  const bool lost = failure.rc == MOSQ_ERR_CONN_LOST ||
                    (failure.rc == MOSQ_ERR_ERRNO && failure.system_error == 0);
  return lost ? ConnectionEnd::lost_without_cause : ConnectionEnd::with_cause;
}

// The log line outranks the code: MOSQ_ERR_ERRNO with EPROTO is unexplained by itself, but becomes
// tls when TLS words were logged with it, unless they report the unexpected end of file.
FailureKind connection_failure_kind(const ConnectionFailure& failure, const MqttConfig& config) {
  if (tls_words_given(failure, config)) {
    // OpenSSL's words for a peer that closed the connection without a TLS
    // alert: the broker gave no reason, as with a reset.
    if (failure.log_error.find("unexpected eof while reading") != std::string::npos) {
      return FailureKind::unexplained;
    }
    return FailureKind::tls;
  }
  switch (failure.rc) {
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return FailureKind::tls;
    case MOSQ_ERR_CONN_LOST:
      return FailureKind::unexplained;
    case MOSQ_ERR_ERRNO:
      // OpenSSL failing on a system call without a reason leaves libmosquitto
      // with EPROTO alone ("Protocol error"); a reset or a close by the peer
      // says as little.
      switch (failure.system_error) {
        case 0:
        case EPROTO:
        case ECONNRESET:
        case EPIPE:
          return FailureKind::unexplained;
        default:
          return FailureKind::named;
      }
    default:
      // Refused CONNACKs, failed name lookups, keep-alive timeouts and protocol errors land here,
      // since the code itself tells what went wrong.
      return FailureKind::named;
  }
}

}  // namespace smd::publish
