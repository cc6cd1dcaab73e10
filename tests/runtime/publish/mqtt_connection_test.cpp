// One broker connection driven as the publisher drives it (poll, then
// service), against a real mosquitto on 127.0.0.1: a will made anew for
// each attempt, and a subscriber's messages taken within their allowance
// while a flood on the same subscription is cut off.
#include "publish/mqtt_connection.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "publish/incoming_allowance.h"
#include "support/mqtt_broker.h"
#include "support/temp_folder.h"

namespace {

using smd::publish::BrokerAllowance;
using smd::publish::MqttConnection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

smd::config::MqttConfig local_broker(int port, const std::string& client_id) {
  smd::config::MqttConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  config.client_id = client_id;
  config.keep_alive_s = 30;
  return config;
}

// A second client that publishes at QoS 1 and waits for each PUBACK.
class CommandSender {
 public:
  explicit CommandSender(int port) {
    mosquitto_lib_init();
    handle_ = mosquitto_new("test-command-sender", true, nullptr);
    if (handle_ == nullptr ||
        mosquitto_connect(handle_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("the command sender cannot connect");
    }
  }
  ~CommandSender() {
    mosquitto_disconnect(handle_);
    mosquitto_destroy(handle_);
  }
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;

  void send(const std::string& topic, const std::string& payload) {
    if (mosquitto_publish(handle_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("the command sender cannot publish on " + topic);
    }
    // The PUBACK, so the broker has it before the next one.
    const auto until = Clock::now() + 10s;
    while (mosquitto_want_write(handle_) && Clock::now() < until) mosquitto_loop(handle_, 10, 1);
    mosquitto_loop(handle_, 50, 1);
  }

 private:
  mosquitto* handle_ = nullptr;
};

// Drives a connection and keeps what it reported.
struct Driver {
  MqttConnection& connection;
  BrokerAllowance& allowance;
  std::vector<MqttConnection::Event> events;
  std::vector<MqttConnection::Message> messages;
  bool alive = true;
  bool over = false;

  void connect() {
    smd::publish::BrokerFailure failure;
    ASSERT_TRUE(connection.connect(failure)) << failure.text;
    allowance.connecting(Clock::now());
    alive = true;
    over = false;
  }
  // Services the connection until `done` or the connection ends, at most `bound`.
  bool until(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
    const auto deadline = Clock::now() + bound;
    while (alive && !done() && Clock::now() < deadline) {
      pollfd fds[MqttConnection::kPollEntries] = {};
      connection.poll_set(fds);
      ::poll(fds, MqttConnection::kPollEntries, 50);
      smd::publish::BrokerFailure failure;
      const std::uint64_t allowed = allowance.limit(Clock::now(), connection.bytes_received());
      alive = connection.service(fds, allowed, failure, over);
      for (const MqttConnection::Event& event : connection.take_events()) {
        allowance.packet();
        events.push_back(event);
      }
      for (MqttConnection::Message& message : connection.take_messages()) {
        messages.push_back(std::move(message));
      }
    }
    return done();
  }
  std::size_t count(MqttConnection::Event::Kind kind) const {
    std::size_t n = 0;
    for (const MqttConnection::Event& event : events) n += event.kind == kind ? 1 : 0;
    return n;
  }
};

// What publish()'s result means for the message, with no broker: taken,
// refused for good (it would block its stream), or waiting for a connection.
TEST(Handed, TellsTakenRefusedAndNotNowApart) {
  using smd::publish::Handed;
  struct Case {
    int rc, qos;
    Handed expected;
  };
  const Case cases[] = {
      {MOSQ_ERR_SUCCESS, 0, Handed::taken},
      {MOSQ_ERR_SUCCESS, 1, Handed::taken},
      {MOSQ_ERR_PAYLOAD_SIZE, 1, Handed::refused},
      {MOSQ_ERR_OVERSIZE_PACKET, 0, Handed::refused},
      {MOSQ_ERR_MALFORMED_UTF8, 1, Handed::refused},
      // No connection at all: nothing kept, at any QoS.
      {MOSQ_ERR_NO_CONN, 1, Handed::not_now},
      {MOSQ_ERR_NO_CONN, 0, Handed::not_now},
      // The socket failed under a QoS 1 message: libmosquitto keeps it.
      {MOSQ_ERR_ERRNO, 1, Handed::taken},
      {MOSQ_ERR_CONN_LOST, 1, Handed::taken},
      {MOSQ_ERR_ERRNO, 0, Handed::not_now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mosquitto_strerror(c.rc)) + " at QoS " + std::to_string(c.qos));
    EXPECT_EQ(smd::publish::handed(c.rc, c.qos), c.expected);
  }
}

class MqttConnectionTest : public ::testing::Test {
 protected:
  MqttConnectionTest() : broker_(folder_.path()) { broker_.start(); }

  TempFolder folder_;
  MosquittoBroker broker_;
};

// Each CONNECT carries the will of its own attempt: the broker publishes
// the second attempt's will after the second drop, not the first one's.
TEST_F(MqttConnectionTest, MakesTheWillAnewForEachAttempt) {
  MqttSubscriber watcher(broker_.port(), {"node/death"}, "test-will-watcher");
  ASSERT_TRUE(watcher.wait_subscribed());
  int attempts = 0;
  MqttConnection connection(local_broker(broker_.port(), "test-node"), "test.json", [&] {
    ++attempts;
    return MqttConnection::Will{"node/death", "session " + std::to_string(attempts), 1, false};
  });
  BrokerAllowance allowance(30);
  Driver driver{connection, allowance, {}, {}};
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    driver.connect();
    ASSERT_TRUE(driver.until([&] {
      return driver.count(MqttConnection::Event::Kind::connected) == std::size_t(session);
    }));
    // Gone without a DISCONNECT: the broker sends the will.
    connection.drop();
    const auto until = Clock::now() + 20s;
    while (watcher.count() < std::size_t(session) && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(watcher.count(), std::size_t(session));
    EXPECT_EQ(watcher.messages().back().payload, "session " + std::to_string(session));
  }
  EXPECT_EQ(attempts, 2);
}

// Small budgets show both sides: commands within a subscription's burst
// and rate arrive as messages on a live connection; a flood on the same
// subscription is cut off before it piles up.
TEST_F(MqttConnectionTest, TakesASubscriptionsCommandsAndCutsAFlood) {
  MqttConnection connection(local_broker(broker_.port(), "test-commanded"), "test.json",
                            MqttConnection::Will{"node/death", "gone", 1, false});
  BrokerAllowance allowance(30, smd::publish::IncomingAllowance{4096, 64},
                            smd::publish::SubscriptionAllowance{16384, 1024});
  Driver driver{connection, allowance, {}, {}};
  driver.connect();
  ASSERT_TRUE(
      driver.until([&] { return driver.count(MqttConnection::Event::Kind::connected) == 1; }));
  ASSERT_EQ(connection.subscribe("node/command/#", 1), MOSQ_ERR_SUCCESS);
  allowance.subscribed(Clock::now());
  ASSERT_TRUE(
      driver.until([&] { return driver.count(MqttConnection::Event::Kind::subscribed) == 1; }));

  CommandSender sender(broker_.port());
  const std::string command(1000, 'c');
  for (int i = 0; i < 8; ++i) sender.send("node/command/" + std::to_string(i), command);
  ASSERT_TRUE(driver.until([&] { return driver.messages.size() == 8; }));
  EXPECT_TRUE(driver.alive);
  const MqttConnection::Message& last = driver.messages.back();
  EXPECT_EQ(last.topic, "node/command/7");
  EXPECT_EQ(last.payload, command);

  // Ten times the burst at once.
  const std::string flood(16384, 'f');
  for (int i = 0; i < 10; ++i) sender.send("node/command/flood", flood);
  driver.until([&] { return false; }, 20s);
  EXPECT_FALSE(driver.alive);
  EXPECT_TRUE(driver.over);
  EXPECT_LT(driver.messages.size(), 8u + 10u);
}

}  // namespace
