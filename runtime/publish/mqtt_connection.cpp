#include "publish/mqtt_connection.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/errors.h"
#include "config/mqtt_files.h"
#include "publish/mqtt_failure_text.h"

namespace smd::publish {

namespace {

// Messages libmosquitto sends without waiting for acknowledgements: all the
// packet ids MQTT has, so the publisher's own window is the only bound.
constexpr int kSendMaximum = 65535;
// Debian's folder of trusted certificate authorities, used when no caFile is given.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
// While the DISCONNECT goes out, the relay is looked at this often: short
// beside the bound (a second), long enough not to spin.
constexpr int kDisconnectSliceMs = 20;

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// An encrypted key file would make OpenSSL ask on the terminal; a service
// has none, so the key must be stored unencrypted (and protected by its mode).
int no_key_password(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

}  // namespace

Handed handed(int publish_result, int qos) {
  switch (publish_result) {
    case MOSQ_ERR_SUCCESS:
      return Handed::taken;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
    case MOSQ_ERR_NOT_SUPPORTED:
      return Handed::refused;
    default:
      return qos > 0 && publish_result != MOSQ_ERR_NO_CONN ? Handed::taken : Handed::not_now;
  }
}

MqttConnection::MqttConnection(const MqttConfig& config, const std::string& config_path,
                               const Will& will)
    : MqttConnection(config, config_path, [will] { return will; }) {
  // The same will on every attempt: a will the library refuses is a
  // setting to fix before the start, not a failure of each attempt.
  const int rc = set_will(will);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw ConfigError("config file " + config_path + ": " + config_.section +
                      ": cannot set the last will on " + will.topic + ": " +
                      mosquitto_strerror(rc));
  }
}

MqttConnection::MqttConnection(const MqttConfig& config, const std::string& config_path,
                               WillMaker make_will)
    : config_(config),
      where_("mqtt broker " + config.host + ":" + std::to_string(config.port)),
      make_will_(std::move(make_will)) {
  const std::string in_config = "config file " + config_path + ": ";
  check_tls_files(config_, config_path);
  std::string password;
  if (!config_.password_file.empty()) {
    try {
      password = read_password_file(config_.password_file, config_.section + ".passwordFile");
    } catch (const ConfigError& e) {
      throw ConfigError(in_config + e.what());
    }
  }

  init_library_once();
  // A clean session: what is in flight is resent by libmosquitto itself after
  // a reconnection, and what was never sent waits in the history.
  handle_.reset(mosquitto_new(config_.client_id.c_str(), true, this));
  if (!handle_) {
    explicit_bzero(password.data(), password.size());
    throw ConfigError(in_config + config_.section +
                      ": cannot create an MQTT client (out of memory?)");
  }
  mosquitto* h = handle_.get();
  // One thread services the socket and publishes: libmosquitto's default,
  // unthreaded mode, where a publish is written to the socket at once.
  mosquitto_int_option(h, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // The publisher bounds what it keeps in flight itself; libmosquitto must
  // not hold back (and reorder after a reconnection) any of it.
  mosquitto_int_option(h, MOSQ_OPT_SEND_MAXIMUM, kSendMaximum);
  mosquitto_connect_callback_set(h, &MqttConnection::connect_callback);
  mosquitto_publish_callback_set(h, &MqttConnection::publish_callback);
  mosquitto_subscribe_callback_set(h, &MqttConnection::subscribe_callback);
  mosquitto_message_callback_set(h, &MqttConnection::message_callback);
  mosquitto_log_callback_set(h, &MqttConnection::log_callback);

  if (!config_.username.empty()) {
    const int rc = mosquitto_username_pw_set(h, config_.username.c_str(),
                                             password.empty() ? nullptr : password.c_str());
    explicit_bzero(password.data(), password.size());
    if (rc != MOSQ_ERR_SUCCESS) {
      throw ConfigError(in_config + config_.section + ".username: " + mosquitto_strerror(rc));
    }
  }
  if (config_.tls) {
    const MqttTlsConfig& tls = *config_.tls;
    const int rc =
        mosquitto_tls_set(h, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str(),
                          tls.ca_file.empty() ? kSystemCaPath : nullptr,
                          tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                          tls.key_file.empty() ? nullptr : tls.key_file.c_str(), &no_key_password);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw ConfigError(in_config + config_.section + ".tls: " + mosquitto_strerror(rc));
    }
  }
}

int MqttConnection::set_will(const Will& will) {
  return mosquitto_will_set(handle_.get(), will.topic.c_str(),
                            static_cast<int>(will.payload.size()), will.payload.data(), will.qos,
                            will.retain);
}

MqttConnection::~MqttConnection() = default;

void MqttConnection::Destroy::operator()(mosquitto* handle) const { mosquitto_destroy(handle); }

bool MqttConnection::connect(BrokerFailure& failure) {
  events_.clear();
  messages_.clear();
  last_log_error_.clear();
  refused_code_ = 0;
  relay_error_ = 0;
  relay_.close();
  // The will goes with the CONNECT, so it is made for each attempt: a
  // publisher whose will counts its sessions gives each its own.
  const Will will = make_will_();
  const int will_rc = set_will(will);
  if (will_rc != MOSQ_ERR_SUCCESS) {
    failure = BrokerFailure{
        "cannot set the last will on " + will.topic + ": " + mosquitto_strerror(will_rc),
        FailureKind::named};
    return false;
  }
  errno = 0;
  // The asynchronous form never waits for the TCP connection to complete:
  // poll() sees it finish. It closes the socket of an earlier attempt and
  // marks what libmosquitto kept in flight to be sent again, first.
  const int rc = mosquitto_connect_async(handle_.get(), config_.host.c_str(), config_.port,
                                         config_.keep_alive_s);
  const int system_error = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    failure = failure_of(rc, system_error);
    return false;
  }
  std::string error;
  if (!relay_.attach(socket(), error)) {
    failure = BrokerFailure{error, FailureKind::named};
    return false;
  }
  return true;
}

int MqttConnection::socket() const { return mosquitto_socket(handle_.get()); }

void MqttConnection::poll_set(pollfd* fds) const {
  relay_.poll_set(fds);
  const int library = socket();
  fds[2] = pollfd{library, static_cast<short>(POLLIN), 0};
  if (library >= 0 && mosquitto_want_write(handle_.get())) fds[2].events |= POLLOUT;
}

bool MqttConnection::service(const pollfd* fds, std::uint64_t allowed, BrokerFailure& failure,
                             bool& over) {
  over = false;
  if (relay_.attached()) {
    int system_error = 0;
    const CountedRelay::Result result = relay_.pass(fds, allowed, system_error);
    if (result == CountedRelay::Result::over) {
      over = true;
      drop();
      return false;
    }
    if (result == CountedRelay::Result::ended) {
      if (!relay_.connected()) {
        // The TCP connection itself failed: libmosquitto never saw it.
        failure = failure_of(MOSQ_ERR_ERRNO, system_error);
        drop();
        return false;
      }
      relay_error_ = system_error;
    }
  }
  mosquitto* h = handle_.get();
  const short revents = fds[2].revents;
  int rc = MOSQ_ERR_SUCCESS;
  errno = 0;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) rc = mosquitto_loop_read(h, 1);
  if (rc == MOSQ_ERR_SUCCESS && socket() >= 0 && (revents & POLLOUT) != 0) {
    rc = mosquitto_loop_write(h, 1);
  }
  if (rc == MOSQ_ERR_SUCCESS && socket() >= 0) rc = mosquitto_loop_misc(h);
  const int system_error = errno != 0 ? errno : relay_error_;
  if (rc == MOSQ_ERR_SUCCESS && socket() >= 0) return true;
  failure = rc == MOSQ_ERR_SUCCESS ? BrokerFailure{"connection closed", FailureKind::unexplained}
                                   : failure_of(rc, system_error);
  relay_.close();
  return false;
}

int MqttConnection::publish(const std::string& topic, const std::string& payload, int qos,
                            bool retain, int& mid) {
  return mosquitto_publish(handle_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain);
}

int MqttConnection::subscribe(const std::string& pattern, int qos) {
  return mosquitto_subscribe(handle_.get(), nullptr, pattern.c_str(), qos);
}

void MqttConnection::forward() {
  if (!relay_.attached()) return;
  pollfd fds[kPollEntries];
  poll_set(fds);
  fds[0].revents = static_cast<short>(fds[0].events & POLLOUT);
  fds[1].revents = static_cast<short>(fds[1].events & POLLIN);
  int system_error = 0;
  // Nothing is read from the broker here, so no allowance applies; a
  // failure shows at the next service().
  relay_.pass(fds, UINT64_MAX, system_error);
}

void MqttConnection::drop() { relay_.close(); }

void MqttConnection::disconnect(std::chrono::milliseconds bound) {
  mosquitto* h = handle_.get();
  if (mosquitto_disconnect(h) == MOSQ_ERR_SUCCESS) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (relay_.attached() && !relay_.library_done() &&
           std::chrono::steady_clock::now() < until) {
      pollfd fds[kPollEntries];
      poll_set(fds);
      ::poll(fds, kPollEntries, kDisconnectSliceMs);
      int system_error = 0;
      if (relay_.pass(fds, UINT64_MAX, system_error) != CountedRelay::Result::open) break;
      if (socket() >= 0 && (fds[2].revents & POLLOUT) != 0) mosquitto_loop_write(h, 1);
    }
  }
  relay_.close_gracefully();
}

std::vector<MqttConnection::Event> MqttConnection::take_events() {
  return std::exchange(events_, {});
}

std::vector<MqttConnection::Message> MqttConnection::take_messages() {
  return std::exchange(messages_, {});
}

void MqttConnection::connect_callback(mosquitto*, void* self, int code) {
  auto* connection = static_cast<MqttConnection*>(self);
  if (code != 0) connection->refused_code_ = code;
  connection->events_.push_back(
      Event{code == 0 ? Event::Kind::connected : Event::Kind::refused, code});
}

void MqttConnection::publish_callback(mosquitto*, void* self, int mid) {
  static_cast<MqttConnection*>(self)->events_.push_back(Event{Event::Kind::delivered, mid});
}

void MqttConnection::subscribe_callback(mosquitto*, void* self, int mid, int /*count*/,
                                        const int* /*granted*/) {
  static_cast<MqttConnection*>(self)->events_.push_back(Event{Event::Kind::subscribed, mid});
}

void MqttConnection::message_callback(mosquitto*, void* self, const mosquitto_message* message) {
  if (message == nullptr || message->topic == nullptr) return;
  Message received{message->topic, {}};
  if (message->payload != nullptr && message->payloadlen > 0) {
    received.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  }
  static_cast<MqttConnection*>(self)->messages_.push_back(std::move(received));
}

void MqttConnection::log_callback(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* connection = static_cast<MqttConnection*>(self);
  // libmosquitto's TLS failures come as several lines; the first says most.
  if (connection->last_log_error_.empty()) connection->last_log_error_ = text;
}

BrokerFailure MqttConnection::failure_of(int rc, int system_error) {
  ConnectionFailure failure;
  failure.rc = rc;
  failure.system_error = system_error;
  failure.log_error = std::exchange(last_log_error_, {});
  failure.refused_code = std::exchange(refused_code_, 0);
  return BrokerFailure{connection_failure_text(failure, config_),
                       connection_failure_kind(failure, config_),
                       connection_failure_end(failure, config_)};
}

}  // namespace smd::publish
