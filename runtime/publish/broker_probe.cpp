/*
 * Drives one throwaway libmosquitto client through a single connection attempt and turns how far
 * it got into a step and a sentence for the user. probe_broker resolves the name, prepares the
 * client, then runs mosquitto_loop itself in short slices until an answer, an error, a stop or the
 * deadline. The callbacks only fill one Seen, which the loops read between slices, so no lock is
 * needed. After an accepted login the host statuses are read; otherwise the return code, the saved
 * errno and the first logged error select the failure text.
 */
#include "publish/broker_probe.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <mosquitto.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace smd::publish {

namespace {

using Clock = std::chrono::steady_clock;

// Debian's folder of trusted certificate authorities, used when no caFile is given.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
// libmosquitto's own loop runs in slices this long, so a stop asked for is
// seen within a twentieth of a second while the probe waits on the broker.
constexpr int kLoopSliceMs = 50;
// Once logged in, the host statuses may take up to this share of what is
// left of the bound: the login is what the probe proves, the statuses a
// detail that must not make it late.
constexpr int kStatusShareOfBound = 2;  // one half
// How long the retained host statuses may take after the subscription is
// acknowledged: a broker sends them at once, so this is only a margin.
constexpr auto kRetainedStatusWait = std::chrono::milliseconds(300);

struct Destroy {
  void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
};

// unique_ptr skips its deleter for null, so a failed lookup that left no list frees nothing.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// What the callbacks saw, on this thread: mosquitto_loop runs them.
struct Seen {
  bool answered = false;
  // -1 until a CONNACK came; 0 is an accepted login, other values are the broker's refusal.
  int connack = -1;
  std::string tls_error;  // libmosquitto's first error line
  bool subscribed = false;
  std::string prefix;     // of the host status topics: "<topicPrefix>/host/"
  std::string client_id;  // publish.mqtt.clientId, the host itself
  std::vector<std::string> others_online;
  std::string retained_topic;  // one more topic to read, if any
  std::optional<std::string> retained;
};

// The granted QoS list is ignored, so a refused subscription counts as acknowledged too. With two
// subscriptions the first acknowledgement is enough; messages for the other can still come during
// the margin.
void on_subscribe(mosquitto*, void* seen, int, int, const int*) {
  static_cast<Seen*>(seen)->subscribed = true;
}

// "<prefix>/host/<id>/status" with {"status":"online",...}: that id's host is up.
void on_message(mosquitto*, void* seen, const mosquitto_message* message) {
  auto* s = static_cast<Seen*>(seen);
  if (message == nullptr || message->topic == nullptr || message->payload == nullptr) return;
  const std::string topic = message->topic;
  // Tested before the status pattern: a requested topic that is itself a host status fills
  // `retained` and does not count as another host.
  if (!s->retained_topic.empty() && topic == s->retained_topic) {
    s->retained.emplace(static_cast<const char*>(message->payload),
                        static_cast<std::size_t>(message->payloadlen));
    return;
  }
  const std::string suffix = "/status";
  // The length test demands an id of at least one character and keeps the compare offset from
  // wrapping. With prefix "p/host/" (7) and "/status" (7), "p/host//status" has 14 characters and
  // is dropped, while "p/host/a/status" has 15 and yields "a".
  if (topic.rfind(s->prefix, 0) != 0 || topic.size() <= s->prefix.size() + suffix.size() ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return;
  }
  const std::string id =
      topic.substr(s->prefix.size(), topic.size() - s->prefix.size() - suffix.size());
  // The subscription's + stands for one topic level, so an id with a slash is no host's.
  if (id == s->client_id || id.find('/') != std::string::npos) return;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* text = static_cast<const char*>(message->payload);
  Json::Value status;
  // The payload has no terminating zero, so its length bounds the parse. Anything but an object
  // must be turned away here, because get() by key fails on an array or a plain value.
  if (!reader->parse(text, text + message->payloadlen, &status, nullptr) || !status.isObject()) {
    return;
  }
  const Json::Value word = status.get("status", Json::Value());
  if (word.isString() && word.asString() == "online") {
    s->others_online.push_back(id);
  }
}

// Runs for a refusal as well: `answered` ends the wait, `connack` holds the verdict.
void on_connect(mosquitto*, void* seen, int code) {
  static_cast<Seen*>(seen)->answered = true;
  static_cast<Seen*>(seen)->connack = code;
}

void on_log(mosquitto*, void* seen, int level, const char* text) {
  auto* s = static_cast<Seen*>(seen);
  if (level == MOSQ_LOG_ERR && text != nullptr && s->tls_error.empty()) s->tls_error = text;
}

// Gives the first address as text, for the messages only: libmosquitto is handed the host name. An
// empty result means failure, with probe.detail already filled and probe.reached still at resolve.
std::string addresses_of(const MqttConfig& config, BrokerProbe& probe) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(config.host.c_str(), nullptr, &hints, &raw);
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    probe.detail = "the host name \"" + config.host + "\" does not resolve (" + gai_strerror(rc) +
                   "; see " + config.section + ".host)";
    return {};
  }
  char text[INET6_ADDRSTRLEN] = {};
  const addrinfo* first = list.get();
  // The two address families keep the address at different offsets in their structures, and
  // inet_ntop needs the address itself.
  const void* where =
      first->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(first->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(first->ai_addr)->sin_addr);
  inet_ntop(first->ai_family, where, text, sizeof text);
  return text;
}

// The numbers are MQTT 3.1.1 return codes, which hold because probe_broker fixes that protocol
// version. `client_id` is the probe's own id, not the configured one.
std::string connack_meaning(int code, const std::string& client_id, const MqttConfig& config) {
  switch (code) {
    case 2:
      return "the broker refused the client id \"" + client_id +
             "\" (check connects under an id of its own; a broker that admits only " +
             config.section + ".clientId refuses it, and run's own id may still be accepted)";
    case 4:
      return "the broker refused the user name or password (" + config.section +
             ".username, passwordFile)";
    case 5:
      return "the broker refused the login: not authorised (" + config.section +
             ".username, passwordFile "
             "and the broker's access rules)";
    default:
      return std::string("the broker refused the connection: ") + mosquitto_connack_string(code);
  }
}

// What a probe that got in has shown: "resolves to 127.0.0.1, connects,
// logs in as "gateway", TLS verified (...)".
std::string proven(const MqttConfig& config, const std::string& address) {
  std::string detail = "resolves to " + address + ", connects, logs in";
  if (!config.username.empty()) detail += " as \"" + config.username + "\"";
  if (config.tls) {
    // Said only after a login, which over TLS can come only through a completed handshake.
    detail +=
        ", TLS verified (" +
        (config.tls->ca_file.empty() ? std::string("the system's CAs") : config.tls->ca_file) +
        ", issued for " + config.host + ")";
  }
  return detail;
}

// The retained host statuses under the prefix, as the broker sends them
// after the subscription's acknowledgement. A refused or unanswered
// subscription leaves the list empty: the login itself is what the probe
// proves.
void read_host_statuses(mosquitto* h, Seen& seen, Clock::time_point until,
                        const std::function<bool()>& stop_asked) {
  // If this request cannot even be sent, the extra topic is not asked for either.
  if (mosquitto_subscribe(h, nullptr, (seen.prefix + "+/status").c_str(), 0) != MOSQ_ERR_SUCCESS) {
    return;
  }
  if (!seen.retained_topic.empty()) {
    mosquitto_subscribe(h, nullptr, seen.retained_topic.c_str(), 0);
  }
  // A loop error merely ends the reading; the caller still reports the login as proven.
  while (!seen.subscribed && Clock::now() < until && !stop_asked() &&
         mosquitto_loop(h, kLoopSliceMs, 1) == MOSQ_ERR_SUCCESS) {
  }
  const auto retained_until = Clock::now() + kRetainedStatusWait;
  // Nothing in MQTT marks the last retained message, so the whole margin is spent unless a stop or
  // a loop error cuts it short.
  while (seen.subscribed && Clock::now() < retained_until && !stop_asked() &&
         mosquitto_loop(h, kLoopSliceMs, 1) == MOSQ_ERR_SUCCESS) {
  }
}

}  // namespace

// probe.reached names a step before it is tried, so an early return leaves it at the one that
// failed. Only the path through a login accepted with code 0 sets done.
BrokerProbe probe_broker(const MqttConfig& config, const std::string& password,
                         std::chrono::milliseconds bound, const std::function<bool()>& stop_asked,
                         const std::string& retained_topic) {
  BrokerProbe probe;
  const std::string address = addresses_of(config, probe);
  if (address.empty()) return probe;
  probe.reached = BrokerProbe::Step::connect;

  static std::once_flag once;
  // The library must be initialised before the first client is made; the flag holds that to once,
  // however many probes run.
  std::call_once(once, [] { mosquitto_lib_init(); });
  Seen seen;
  // A broker drops an existing session when the same id logs in again. The process id keeps two
  // checks apart too: "gw" in process 4711 becomes "gw-check-4711".
  const std::string client_id = config.client_id + "-check-" + std::to_string(getpid());
  // Declared after `seen`, so the client is destroyed first and its callbacks cannot reach a dead
  // Seen. `true` asks for a clean session, so the broker keeps nothing afterwards.
  std::unique_ptr<mosquitto, Destroy> handle(mosquitto_new(client_id.c_str(), true, &seen));
  if (!handle) {
    probe.detail = "cannot create an MQTT client (out of memory?)";
    return probe;
  }
  mosquitto* h = handle.get();
  mosquitto_int_option(h, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(h, &on_connect);
  mosquitto_log_callback_set(h, &on_log);
  mosquitto_subscribe_callback_set(h, &on_subscribe);
  mosquitto_message_callback_set(h, &on_message);
  seen.prefix = config.topic_prefix + "/host/";
  seen.client_id = config.client_id;
  seen.retained_topic = retained_topic;
  // MQTT 3.1.1 allows no password without a user name, so the password is passed only here.
  if (!config.username.empty()) {
    mosquitto_username_pw_set(h, config.username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  if (config.tls) {
    const MqttTlsConfig& tls = *config.tls;
    // Either the file or the system folder is given, not both. The callback answers an encrypted
    // key's passphrase question with nothing, where OpenSSL would otherwise prompt on the
    // terminal.
    const int rc = mosquitto_tls_set(h, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str(),
                                     tls.ca_file.empty() ? kSystemCaPath : nullptr,
                                     tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                                     tls.key_file.empty() ? nullptr : tls.key_file.c_str(),
                                     [](char*, int, int, void*) { return 0; });
    if (rc != MOSQ_ERR_SUCCESS) {
      probe.reached = BrokerProbe::Step::tls;
      probe.detail = std::string(config.section + ".tls: ") + mosquitto_strerror(rc);
      return probe;
    }
  }

  const std::string where = " at " + address + ":" + std::to_string(config.port);
  // Cleared before each library call, so an errno left by earlier work is not taken for the cause
  // of this failure.
  errno = 0;
  int rc = mosquitto_connect_async(h, config.host.c_str(), config.port, config.keep_alive_s);
  // Taken after the connect call, so time spent inside that call is not charged to the bound.
  const auto deadline = Clock::now() + bound;
  bool stopped = false;
  // stop_asked comes last: an answer, an error or a passed deadline ends the loop before `stopped`
  // can be set.
  while (rc == MOSQ_ERR_SUCCESS && !seen.answered && Clock::now() < deadline &&
         !(stopped = stop_asked())) {
    errno = 0;
    rc = mosquitto_loop(h, kLoopSliceMs, 1);
  }
  // Saved at once, since later calls may overwrite errno.
  const int system_error = errno;
  if (seen.answered) {
    probe.reached = BrokerProbe::Step::login;
    if (seen.connack != 0) {
      probe.detail = connack_meaning(seen.connack, client_id, config);
      return probe;
    }
    // Half of the whole bound, counted from the login and capped by the deadline. With a bound of
    // 4000 ms, a login at 1000 ms gives until 3000 ms; one at 3000 ms gives until 4000 ms, not
    // 5000.
    read_host_statuses(h, seen, std::min(deadline, Clock::now() + bound / kStatusShareOfBound),
                       stop_asked);
    probe.other_hosts_online = seen.others_online;
    probe.retained = seen.retained;
    mosquitto_disconnect(h);
    // One more slice lets a DISCONNECT still queued go out before the client is destroyed.
    mosquitto_loop(h, kLoopSliceMs, 1);
    probe.reached = BrokerProbe::Step::done;
    probe.detail = proven(config, address);
    return probe;
  }
  // The order matters: a stop outranks the rest, and a logged TLS error says more than the return
  // code that follows a failed handshake.
  if (stopped) {
    probe.detail = "stopped before the broker" + where + " answered";
  } else if (config.tls && !seen.tls_error.empty()) {
    probe.reached = BrokerProbe::Step::tls;
    probe.detail = "TLS failed" + where + ": " + seen.tls_error + " (check " + config.section +
                   ".tls: the CA, the name the certificate is issued for, a "
                   "client certificate)";
  } else if (rc == MOSQ_ERR_SUCCESS) {
    // No error, no answer and no stop: only the deadline can have ended the loop.
    probe.detail = "no answer from the broker" + where + " within " +
                   std::to_string(bound.count()) + " ms (is an MQTT broker listening there?)";
  } else if (rc == MOSQ_ERR_ERRNO && system_error == ECONNREFUSED) {
    probe.detail = "connection refused" + where +
                   ": nothing listens there (is the broker running, and is " +
                   std::to_string(config.port) + " its port? see " + config.section + ".port)";
  } else if (rc == MOSQ_ERR_ERRNO && system_error != 0) {
    probe.detail = std::string("cannot connect") + where + ": " + std::strerror(system_error);
  } else if (rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_MALFORMED_PACKET) {
    probe.detail = "no MQTT answer" + where +
                   ": a protocol error (is an MQTT broker listening on " + "that port? see " +
                   config.section + ".port)";
  } else {
    // The library's sentences end in a full stop; the other details here do not.
    std::string words = mosquitto_strerror(rc);
    while (!words.empty() && words.back() == '.') words.pop_back();
    probe.detail = "cannot connect" + where + ": " + words;
  }
  return probe;
}

}  // namespace smd::publish
