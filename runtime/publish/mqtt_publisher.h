#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "publish/mqtt_messages.h"
#include "publish/publish_loop.h"
#include "publish/publish_namespace.h"
#include "publish/publish_options.h"
#include "publish/publisher_inbox.h"

// Upward publishing over MQTT with store-and-forward. A record reaches the
// broker only from the history database: the publisher reads each device's
// rows above its acknowledged seq, oldest first, keeps a bounded number in
// flight and raises the acknowledged seq only over an unbroken run of
// PUBACKs, saving it in mqtt_progress. So a broker that is away, or a host
// that is killed, costs nothing but repeats of what was not acknowledged.
// Status and alarm lines are published as they happen (status retained) and
// are not stored: a status is resent on every reconnection, alarms wait in a
// bounded queue while the broker is away.
//
// One thread does all of it (see PublishLoop); the calls below only post to
// its inbox.
namespace smd::publish {

class MqttPublisher {
 public:
  using Options = MqttPublisherOptions;

  // Checks the settings (TLS files, password file): ConfigError. Nothing is
  // opened or connected yet.
  explicit MqttPublisher(const HostConfig& config, const Options& options = Options());
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Opens the outbox on the history file (created by the run before) and
  // starts publishing. StoreError naming the file. `progress`: where the
  // acknowledged seqs go (the history's writer); the outbox saves them
  // itself without one.
  void start(const std::string& history_path, ProgressSink progress = nullptr);

  // Any thread, never blocking: a row of the device was committed.
  void record_committed(std::uint32_t data_id);
  void device_status(std::uint32_t data_id, const std::string& line);
  void device_alarm(std::uint32_t data_id, const std::string& line);
  // A reload applied: the dataIds of the devices polled from now on. Added
  // ones are published from their first unacknowledged row; removed ones
  // once their rows are all out, then their retained status says removed.
  void follow_devices(std::vector<std::uint32_t> data_ids);

  // Orderly end: a short drain while the broker is there, the devices and the
  // host reported offline, progress saved, DISCONNECT.
  void stop();

  PublishStats stats() const;
  std::string summary() const;

 private:
  PublisherInbox inbox_;
  PublishLoop loop_;
  std::thread thread_;
};

}  // namespace smd::publish
