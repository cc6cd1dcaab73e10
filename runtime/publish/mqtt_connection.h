#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/mqtt_files.h"
#include "publish/counted_relay.h"
#include "publish/mqtt_failure_text.h"
#include "publish/publish_namespace.h"

struct mosquitto;
struct mosquitto_message;

// One libmosquitto client, used from one thread only: the owner polls the
// entries of poll_set() itself and calls service() with what poll() saw, so
// libmosquitto's callbacks run inside service() (or publish()) on that
// thread. The callbacks do nothing but note what happened; the owner takes
// the notes with take_events() after each call. libmosquitto reaches the
// broker through a CountedRelay, which counts what the broker sends.
namespace smd::publish {

// Whether libmosquitto took a message, from publish()'s result: taken (at
// QoS 1 also one it could not write yet, the connection failing under it:
// it keeps it and sends it again after the reconnection), refused for good
// (it will never take that message), or not now (no connection to take it).
enum class Handed { taken, refused, not_now };
Handed handed(int publish_result, int qos);

class MqttConnection {
 public:
  // A message the broker publishes for us if we vanish.
  struct Will {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = true;
  };
  // The will for the next CONNECT, asked for before each attempt.
  using WillMaker = std::function<Will()>;
  struct Event {
    enum class Kind { connected, refused, delivered, subscribed };
    Kind kind;
    int value = 0;  // refused: the CONNACK code; delivered, subscribed: the message id
  };
  // What a subscription brought.
  struct Message {
    std::string topic;
    std::string payload;
  };

  // Checks the TLS files and reads the password file now, so a bad setting
  // stops start-up: ConfigError naming the setting and the file. Connects
  // only once connect() is called.
  MqttConnection(const MqttConfig& config, const std::string& config_path, const Will& will);
  // A will made anew for each attempt (one that counts its sessions); a will
  // the library refuses fails that attempt.
  MqttConnection(const MqttConfig& config, const std::string& config_path, WillMaker make_will);
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  // Starts an attempt, closing the socket of an earlier one. Only the name
  // lookup blocks. False with the failure in `failure`.
  bool connect(BrokerFailure& failure);
  // The socket libmosquitto reads and writes, -1 when there is none.
  int socket() const;
  // What to poll for this connection: the broker's socket and the two ends
  // of the relay to libmosquitto (entries with fd -1 are left out by poll).
  static constexpr int kPollEntries = 3;
  void poll_set(pollfd* fds) const;
  // Moves and counts the bytes, then lets libmosquitto read, write and keep
  // alive, after poll() filled in the entries (revents 0 after a timeout).
  // False when the connection ended, with the cause in words, or when the
  // broker sent more than `allowed` bytes in all (`over` set; the
  // connection is dropped).
  bool service(const pollfd* fds, std::uint64_t allowed, BrokerFailure& failure, bool& over);
  // MOSQ_ERR_SUCCESS with the message id, or libmosquitto's error. At QoS 1
  // libmosquitto keeps the message until the broker acknowledges it, across
  // reconnections, and sends what it kept before anything newer.
  int publish(const std::string& topic, const std::string& payload, int qos, bool retain, int& mid);
  // MOSQ_ERR_SUCCESS or libmosquitto's error; what arrives is in
  // take_messages(), the SUBACK a subscribed event. A clean session forgets
  // the subscription, so each connection subscribes again.
  int subscribe(const std::string& pattern, int qos);
  // What publish() wrote goes on to the broker now, without waiting for
  // the next poll().
  void forward();
  // Ends the connection at once without a DISCONNECT, so the broker sends
  // the will; the next connect() closes the socket.
  void drop();
  // Sends DISCONNECT (the broker then drops the will) and waits up to
  // `bound` for it to go out before closing.
  void disconnect(std::chrono::milliseconds bound);

  std::vector<Event> take_events();
  // In the order they arrived, since the last call.
  std::vector<Message> take_messages();
  // Bytes the broker sent on this connection so far, TLS included.
  std::uint64_t bytes_received() const { return relay_.received(); }
  const std::string& where() const { return where_; }

 private:
  struct Destroy {
    void operator()(mosquitto* handle) const;
  };

  static void connect_callback(mosquitto*, void* self, int code);
  static void publish_callback(mosquitto*, void* self, int mid);
  static void subscribe_callback(mosquitto*, void* self, int mid, int count, const int* granted);
  static void message_callback(mosquitto*, void* self, const mosquitto_message* message);
  static void log_callback(mosquitto*, void* self, int level, const char* text);
  BrokerFailure failure_of(int rc, int system_error);
  int set_will(const Will& will);

  const MqttConfig config_;
  const std::string where_;  // "mqtt broker HOST:PORT"
  const WillMaker make_will_;
  std::unique_ptr<mosquitto, Destroy> handle_;
  CountedRelay relay_;
  int relay_error_ = 0;  // how the broker's side ended, when it did
  std::vector<Event> events_;
  std::vector<Message> messages_;
  int refused_code_ = 0;        // the last CONNACK refusal
  std::string last_log_error_;  // libmosquitto's own words (TLS) for the last failure
};

}  // namespace smd::publish
