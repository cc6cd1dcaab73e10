#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/mqtt_files.h"

struct mosquitto;

// One connection to an MQTT broker through libmosquitto, kept up by a thread
// of its own: it runs libmosquitto's network loop, reconnects with back-off
// after any failure (libmosquitto's own threaded loop gives up for good on a
// name that does not resolve or a TLS error), and reports failures in words,
// once per cause and then at most once a minute while the cause stays.
namespace smd_runtime {

class MqttConnection {
 public:
  // Called on the connection's thread; they must not block.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void on_connected() = 0;
    virtual void on_disconnected() = 0;
    // The broker acknowledged message `mid` (QoS 1), or it was written to the
    // socket (QoS 0).
    virtual void on_delivered(int mid) = 0;
  };

  // A retained message the broker publishes for us if we vanish.
  struct Will {
    std::string topic;
    std::string payload;
  };

  // Checks the TLS files and reads the password file now, so a bad setting
  // stops start-up: ConfigError naming the setting and the file. Connects
  // only once start() is called.
  MqttConnection(const MqttConfig& config, const std::string& config_path, const Will& will,
                 Listener& listener);
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  void start();
  // Any thread. MOSQ_ERR_SUCCESS with the message id, or libmosquitto's error.
  // At QoS 1 libmosquitto keeps the message until the broker acknowledges it,
  // across reconnections.
  int publish(const std::string& topic, const std::string& payload, int qos, bool retain,
              int& mid);
  // Sends DISCONNECT (the broker then drops the will), waits up to `bound`
  // for it to go out and ends the thread.
  void stop(std::chrono::milliseconds bound);

  bool connected() const { return connected_.load(); }
  const std::string& where() const { return where_; }

 private:
  struct Destroy {
    void operator()(mosquitto* handle) const;
  };
  class FailureReport;

  static void connect_callback(mosquitto*, void* self, int code);
  static void disconnect_callback(mosquitto*, void* self, int code);
  static void publish_callback(mosquitto*, void* self, int mid);
  static void log_callback(mosquitto*, void* self, int level, const char* text);

  void run();
  void end_thread();
  std::string describe(int rc, int system_error);
  bool wait_before_retry(std::chrono::milliseconds delay);

  const MqttConfig config_;
  const std::string where_;  // "mqtt broker HOST:PORT"
  Listener& listener_;
  std::unique_ptr<mosquitto, Destroy> handle_;
  std::unique_ptr<FailureReport> failures_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> disconnecting_{false};
  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  int refused_code_ = 0;       // the last CONNACK refusal
  std::string last_log_error_;  // libmosquitto's own words (TLS) for the last failure
  bool closed_ = false;         // the socket closed after a DISCONNECT we sent
  std::thread thread_;
};

}  // namespace smd_runtime
