#include "publish/mqtt_connection.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "base/errors.h"
#include "base/log.h"
#include "base/rate_limited_report.h"

namespace smd_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Reconnection back-off: the first retry after a second, doubling up to half
// a minute, back to a second once a connection was up.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{30000};
// How long one network-loop pass may wait for the socket: also how soon the
// thread notices a stop.
constexpr int kLoopTimeoutMs = 100;
// A repeated failure with the same cause is reported again after this long.
constexpr auto kRepeatReport = std::chrono::seconds(60);
// Messages libmosquitto holds in flight (QoS 1) before it queues further ones.
constexpr int kSendMaximum = 1024;
// A password file is one short line.
constexpr std::size_t kMaxPasswordBytes = 4096;
// Debian's folder of trusted certificate authorities, used when no caFile is given.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

void write_line(const std::string& line, LogLevel level = LogLevel::warn) { log(level, line); }

// A file named in the config must be there and readable by us now, not at
// the first connection attempt, where it would only be a retry message.
void check_readable(const std::string& path, const std::string& setting,
                    const std::string& config_path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    throw ConfigError("config file " + config_path + ": " + setting + ": " + path + ": " +
                      std::strerror(error));
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) {
    throw ConfigError("config file " + config_path + ": " + setting + ": " + path +
                      ": not a regular file");
  }
}

// An encrypted key file would make OpenSSL ask on the terminal; a service
// has none, so the key must be stored unencrypted (and protected by its mode).
int no_key_password(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

std::string connack_words(int code, const MqttConfig& config) {
  switch (code) {
    case 1:
      return "the broker refused the protocol version (MQTT 3.1.1)";
    case 2:
      return "the broker refused the client id \"" + config.client_id +
             "\" (publish.mqtt.clientId)";
    case 3:
      return "the broker says it is unavailable";
    case 4:
      return "the broker refused the user name or password (check publish.mqtt.username and "
             "publish.mqtt.passwordFile)";
    case 5:
      return "the broker refused the login: not authorised (check publish.mqtt.username, "
             "publish.mqtt.passwordFile and the broker's access rules)";
    default:
      return std::string("the broker refused the connection: ") + mosquitto_connack_string(code);
  }
}

// libmosquitto's words for a TLS failure ("OpenSSL Error[0]: error:0A000086:SSL
// routines::certificate verify failed", "Error: host name verification
// failed.") as OpenSSL's reason and what it means for this config.
std::string tls_failure(std::string words, const MqttConfig& config) {
  const std::size_t routines = words.rfind("::");
  if (routines != std::string::npos) {
    words.erase(0, routines + 2);
  } else if (words.rfind("Error: ", 0) == 0) {
    words.erase(0, 7);
  }
  while (!words.empty() && (words.back() == '.' || words.back() == '\n')) words.pop_back();
  const MqttTlsConfig& tls = *config.tls;
  const auto says = [&](const char* what) { return words.find(what) != std::string::npos; };
  std::string meaning;
  if (says("host name verification failed")) {
    meaning = "the broker's certificate is not issued for " + config.host + " (publish.mqtt.host)";
  } else if (says("certificate verify failed")) {
    meaning = "the broker's certificate does not verify against publish.mqtt.tls.caFile " +
              (tls.ca_file.empty() ? std::string("(unset: the system's CAs in ") + kSystemCaPath + ")"
                                   : tls.ca_file) +
              " (signed by another CA, or expired)";
  } else if (says("certificate required") || (says("handshake failure") && tls.cert_file.empty())) {
    meaning = "the broker wants a client certificate (publish.mqtt.tls.certFile and keyFile)";
  } else if (!tls.cert_file.empty() && (says("unknown ca") || says("bad certificate") ||
                                        says("certificate expired") || says("unsupported certificate"))) {
    meaning = "the broker refused our client certificate publish.mqtt.tls.certFile " + tls.cert_file;
  } else {
    meaning = "check publish.mqtt.tls and that the broker speaks TLS on this port";
  }
  return "TLS failed: " + words + ": " + meaning;
}

}  // namespace

// Failure messages of one broker: each new cause at once, a lasting one once
// a minute with the number of attempts in between, and "connected" after a
// reported failure.
class MqttConnection::FailureReport {
 public:
  explicit FailureReport(std::string where) : where_(std::move(where)) {}

  void failed(const std::string& cause) {
    const RateLimitedReport::Verdict verdict = report_.occurred(cause);
    if (!verdict.report) return;
    std::string line = where_ + ": " + cause;
    if (verdict.again && verdict.kept_back > 0) {
      line += " (" + std::to_string(verdict.kept_back + 1) + " attempts since the last message)";
    }
    write_line(line + "; retrying with back-off up to " +
               std::to_string(kLongestRetry.count() / 1000) +
               " s, records wait in the history database");
    failure_printed_ = true;
  }

  void connected() {
    if (ever_connected_ && !failure_printed_) return;
    write_line(where_ + ": connected", LogLevel::info);
    ever_connected_ = true;
    failure_printed_ = false;
  }

 private:
  std::string where_;
  RateLimitedReport report_{kRepeatReport};
  bool ever_connected_ = false;
  bool failure_printed_ = false;
};

void MqttConnection::Destroy::operator()(mosquitto* handle) const { mosquitto_destroy(handle); }

std::string read_password_file(const std::string& path, const std::string& setting) {
  const std::string where = setting + ": " + path;
  // O_NONBLOCK: a FIFO without a writer must not hang start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    throw ConfigError(where + ": " + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ConfigError(where + ": not a regular file");
  }
  if ((info.st_mode & S_IRWXO) != 0) {
    std::ostringstream mode;
    mode << std::oct << (info.st_mode & 07777);
    throw ConfigError(where + ": every user on this machine may read or change it (mode 0" +
                      mode.str() + "); run chmod o-rwx on it");
  }
  if (static_cast<std::size_t>(info.st_size) > kMaxPasswordBytes) {
    throw ConfigError(where + ": larger than " + std::to_string(kMaxPasswordBytes) +
                      " bytes; expected one line holding the password");
  }
  std::string password(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, password.data() + got, password.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      explicit_bzero(password.data(), password.size());
      throw ConfigError(where + ": " + std::strerror(error));
    }
    if (n == 0 || got + static_cast<std::size_t>(n) == password.size()) {
      got += static_cast<std::size_t>(n);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  password.resize(std::min(got, static_cast<std::size_t>(info.st_size)));
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  const bool one_line = password.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
  if (password.empty() || !one_line) {
    explicit_bzero(password.data(), password.size());
    throw ConfigError(where + (password.empty() ? ": empty; expected one line holding the password"
                                                : ": expected one line holding the password"));
  }
  return password;
}

MqttConnection::MqttConnection(const MqttConfig& config, const std::string& config_path,
                               const Will& will, Listener& listener)
    : config_(config),
      where_("mqtt broker " + config.host + ":" + std::to_string(config.port)),
      listener_(listener),
      failures_(std::make_unique<FailureReport>(where_)) {
  const std::string in_config = "config file " + config_path + ": ";
  if (config_.tls) {
    const MqttTlsConfig& tls = *config_.tls;
    if (!tls.ca_file.empty()) check_readable(tls.ca_file, "publish.mqtt.tls.caFile", config_path);
    if (!tls.cert_file.empty()) {
      check_readable(tls.cert_file, "publish.mqtt.tls.certFile", config_path);
      check_readable(tls.key_file, "publish.mqtt.tls.keyFile", config_path);
    }
  }
  std::string password;
  if (!config_.password_file.empty()) {
    try {
      password = read_password_file(config_.password_file, "publish.mqtt.passwordFile");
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
    throw ConfigError(in_config + "publish.mqtt: cannot create an MQTT client (out of memory?)");
  }
  mosquitto* h = handle_.get();
  // We run the network loop on a thread of our own and publish from others.
  mosquitto_threaded_set(h, true);
  mosquitto_int_option(h, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(h, MOSQ_OPT_SEND_MAXIMUM, kSendMaximum);
  mosquitto_connect_callback_set(h, &MqttConnection::connect_callback);
  mosquitto_disconnect_callback_set(h, &MqttConnection::disconnect_callback);
  mosquitto_publish_callback_set(h, &MqttConnection::publish_callback);
  mosquitto_log_callback_set(h, &MqttConnection::log_callback);

  if (!config_.username.empty()) {
    const int rc = mosquitto_username_pw_set(h, config_.username.c_str(),
                                             password.empty() ? nullptr : password.c_str());
    explicit_bzero(password.data(), password.size());
    if (rc != MOSQ_ERR_SUCCESS) {
      throw ConfigError(in_config + "publish.mqtt.username: " + mosquitto_strerror(rc));
    }
  }
  if (config_.tls) {
    const MqttTlsConfig& tls = *config_.tls;
    const int rc = mosquitto_tls_set(
        h, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str(),
        tls.ca_file.empty() ? kSystemCaPath : nullptr,
        tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
        tls.key_file.empty() ? nullptr : tls.key_file.c_str(), &no_key_password);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw ConfigError(in_config + "publish.mqtt.tls: " + mosquitto_strerror(rc));
    }
  }
  const int rc = mosquitto_will_set(h, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                    will.payload.data(), 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw ConfigError(in_config + "publish.mqtt: cannot set the last will on " + will.topic + ": " +
                      mosquitto_strerror(rc));
  }
}

MqttConnection::~MqttConnection() { end_thread(); }

void MqttConnection::end_thread() {
  {
    // Under the mutex, so a thread about to wait cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MqttConnection::start() { thread_ = std::thread(&MqttConnection::run, this); }

int MqttConnection::publish(const std::string& topic, const std::string& payload, int qos,
                            bool retain, int& mid) {
  return mosquitto_publish(handle_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain);
}

void MqttConnection::stop(std::chrono::milliseconds bound) {
  if (thread_.joinable() && connected_.load()) {
    disconnecting_ = true;
    if (mosquitto_disconnect(handle_.get()) == MOSQ_ERR_SUCCESS) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, bound, [&] { return closed_; });
    }
  }
  end_thread();
}

void MqttConnection::connect_callback(mosquitto*, void* self, int code) {
  auto* connection = static_cast<MqttConnection*>(self);
  if (code != 0) {
    std::lock_guard<std::mutex> lock(connection->mutex_);
    connection->refused_code_ = code;
    return;
  }
  connection->connected_ = true;
  connection->failures_->connected();
  connection->listener_.on_connected();
}

void MqttConnection::disconnect_callback(mosquitto*, void* self, int code) {
  auto* connection = static_cast<MqttConnection*>(self);
  const bool was_connected = connection->connected_.exchange(false);
  if (code == 0) {
    std::lock_guard<std::mutex> lock(connection->mutex_);
    connection->closed_ = true;
  }
  connection->wake_.notify_all();
  if (was_connected) connection->listener_.on_disconnected();
}

void MqttConnection::publish_callback(mosquitto*, void* self, int mid) {
  static_cast<MqttConnection*>(self)->listener_.on_delivered(mid);
}

void MqttConnection::log_callback(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* connection = static_cast<MqttConnection*>(self);
  std::lock_guard<std::mutex> lock(connection->mutex_);
  // libmosquitto's TLS failures come as several lines; the first says most.
  if (connection->last_log_error_.empty()) connection->last_log_error_ = text;
}

std::string MqttConnection::describe(int rc, int system_error) {
  std::string log_error;
  int refused = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_error.swap(last_log_error_);
    refused = refused_code_;
    refused_code_ = 0;
  }
  // A TLS failure after the handshake (the broker's alert that it wants a
  // client certificate comes with TLS 1.3 on the first read) reaches us as a
  // lost connection; libmosquitto's log line says what it was.
  if (config_.tls && !log_error.empty() &&
      (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || rc == MOSQ_ERR_CONN_LOST ||
       rc == MOSQ_ERR_ERRNO)) {
    return tls_failure(log_error, config_);
  }
  switch (rc) {
    case MOSQ_ERR_CONN_REFUSED:
      return connack_words(refused, config_);
    case MOSQ_ERR_ERRNO:
      if (system_error == ECONNREFUSED) {
        return "connection refused: nothing listens there (is the broker running, and is " +
               std::to_string(config_.port) + " its port? see publish.mqtt.port)";
      }
      if (system_error == ETIMEDOUT || system_error == EHOSTUNREACH ||
          system_error == ENETUNREACH) {
        return std::string(std::strerror(system_error)) + " (is " + config_.host +
               " reachable from here?)";
      }
      if (system_error == 0) return "connection lost";
      return std::strerror(system_error);
    case MOSQ_ERR_EAI:
      return "the host name \"" + config_.host + "\" does not resolve (see publish.mqtt.host)";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return "TLS failed (check publish.mqtt.tls and that the broker speaks TLS on this port)";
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

bool MqttConnection::wait_before_retry(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, delay, [&] { return stopping_.load(); });
}

void MqttConnection::run() {
  mosquitto* h = handle_.get();
  auto delay = kFirstRetry;
  while (!stopping_) {
    errno = 0;
    // The asynchronous form never waits for a TCP connection to complete, so
    // a stop is seen within a loop pass; only the name lookup blocks.
    int rc = mosquitto_connect_async(h, config_.host.c_str(), config_.port, config_.keep_alive_s);
    int system_error = errno;
    bool was_up = false;
    while (rc == MOSQ_ERR_SUCCESS && !stopping_) {
      errno = 0;
      rc = mosquitto_loop(h, kLoopTimeoutMs, 1);
      system_error = errno;
      was_up = was_up || connected_.load();
    }
    if (connected_.exchange(false)) listener_.on_disconnected();
    if (stopping_ || disconnecting_) break;
    const std::string cause = describe(rc, system_error);
    failures_->failed(was_up && cause != "connection lost" ? "connection lost: " + cause : cause);
    if (was_up) delay = kFirstRetry;
    if (!wait_before_retry(delay)) break;
    delay = std::min(delay * 2, kLongestRetry);
  }
  // Wait for stop() before the thread ends, so stop() may still find it.
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [&] { return stopping_.load(); });
}

}  // namespace smd_runtime
