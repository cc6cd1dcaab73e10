/*
 * Runs an MQTT client against a local broker, records what arrives under spBv1.0/ and lets a test
 * wait for it. The callbacks run on libmosquitto's network thread; they append messages or count
 * subscriptions under one mutex, then signal one condition variable. Call wait_subscribed() before
 * provoking traffic, because an unretained message sent earlier is not delivered. Copies from
 * messages() or of_kind() can then go through the decoding helpers at the end.
 */
#pragma once

#include <json/json.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/mqtt_broker.h"
#include "support/sparkplug_decoder.h"

// A primary host application for the tests: a libmosquitto client that
// keeps every message of the Sparkplug namespace in arrival order, decodes
// them with the reference decoder, and publishes STATE and commands.
class SparkplugHostApp {
 public:
  explicit SparkplugHostApp(int port, std::string id = "test-host-app") {
    mosquitto_lib_init();
    handle_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_connect_callback_set(handle_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      // Subscribing here renews the subscription after a reconnect, since a clean session leaves
      // none at the broker.
      mosquitto_subscribe(m, nullptr, "spBv1.0/#", 1);
      static_cast<SparkplugHostApp*>(self)->note_connected();
    });
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<SparkplugHostApp*>(self)->note_subscribed();
    });
    mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* app = static_cast<SparkplugHostApp*>(self);
      std::lock_guard<std::mutex> lock(app->mutex_);
      // Copied because libmosquitto frees the message after the callback; the explicit length
      // keeps zero bytes in the binary payload.
      app->messages_.push_back(ReceivedMessage{
          m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
      app->changed_.notify_all();
    });
    mosquitto_reconnect_delay_set(handle_, 1, 1, false);
    // Returns before the connection is up; the loop thread started next completes it.
    mosquitto_connect_async(handle_, "127.0.0.1", port, 5);
    mosquitto_loop_start(handle_);
  }
  ~SparkplugHostApp() {
    mosquitto_disconnect(handle_);
    // Without force this joins the thread, which ends because of the disconnect above; destroying
    // the handle must come after.
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
  }
  SparkplugHostApp(const SparkplugHostApp&) = delete;
  SparkplugHostApp& operator=(const SparkplugHostApp&) = delete;

  // Stays true after a later connection loss, as the count is not reset.
  bool wait_subscribed(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return subscribed_ > 0; });
  }

  // QoS 1; true once handed to libmosquitto.
  bool publish(const std::string& topic, const std::string& payload, bool retain = false) {
    return mosquitto_publish(handle_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
  }
  // Retained, so later subscribers get the state too; this client also receives its own message
  // through spBv1.0/#.
  void announce_state(const std::string& host_id, bool online, std::uint64_t timestamp_ms) {
    publish("spBv1.0/STATE/" + host_id,
            std::string("{\"online\":") + (online ? "true" : "false") +
                ",\"timestamp\":" + std::to_string(timestamp_ms) + "}",
            true);
  }

  std::vector<ReceivedMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Messages whose topic holds `kind` as a level ("/NBIRTH/").
  std::vector<ReceivedMessage> of_kind(const std::string& kind) const {
    std::vector<ReceivedMessage> found;
    for (const ReceivedMessage& m : messages()) {
      // The slashes demand a whole inner level: "NBIRTH" matches "spBv1.0/g/NBIRTH/n", "BIRTH"
      // does not.
      if (m.topic.find("/" + kind + "/") != std::string::npos) found.push_back(m);
    }
    return found;
  }
  std::size_t count_of(const std::string& kind) const { return of_kind(kind).size(); }

  bool wait_for(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // The condition may call messages(), which locks the same non-recursive mutex.
      lock.unlock();
      if (condition()) return true;
      lock.lock();
      // A signal sent while the lock was released is missed, so waits are cut to 50 ms: a 120 ms
      // bound without signals checks at about 0, 50, 100 and 120 ms.
      if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                           std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        return condition();
      }
    }
  }

 private:
  void note_connected() {}
  void note_subscribed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++subscribed_;
    changed_.notify_all();
  }

  mosquitto* handle_ = nullptr;
  // Guards subscribed_ and messages_; mutable so const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int subscribed_ = 0;
  std::vector<ReceivedMessage> messages_;
};

// Each message's payload decoded by the reference decoder, in order; null
// when node or npm is missing.
inline Json::Value decoded_messages(const std::vector<ReceivedMessage>& messages) {
  std::vector<std::string> payloads;
  for (const ReceivedMessage& m : messages) payloads.push_back(m.payload);
  return smd::sparkplug::decoded_with_reference(payloads);
}

// The decoded metric named `name`; null when there is none.
inline Json::Value decoded_metric(const Json::Value& payload, const std::string& name) {
  // A null payload has no metrics to walk and gives null; among duplicate names the first wins.
  for (const Json::Value& metric : payload["metrics"]) {
    if (metric["name"].asString() == name) return metric;
  }
  return Json::Value::null;
}
