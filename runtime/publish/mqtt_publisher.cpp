/*
 * Runs the publish loop on one thread and passes other threads' calls to it through the inbox.
 * start() opens the history on the caller's thread before the new thread exists, so a failure
 * there reaches the caller. Counters come back as a copy the loop keeps under a mutex.
 */
#include "publish/mqtt_publisher.h"

namespace smd::publish {

// The loop is handed a reference to the inbox, so inbox_ must stay declared before loop_.
MqttPublisher::MqttPublisher(const HostConfig& config, const Options& options)
    : inbox_(options.max_queued_alarms), loop_(config, options, inbox_) {}

MqttPublisher::~MqttPublisher() { stop(); }

void MqttPublisher::start(const std::string& history_path, ProgressSink progress) {
  loop_.open(history_path, std::move(progress));
  thread_ = std::thread(&PublishLoop::run, &loop_);
}

void MqttPublisher::record_committed(std::uint32_t data_id) { inbox_.committed(data_id); }

void MqttPublisher::device_status(std::uint32_t data_id, const std::string& line) {
  inbox_.status(data_id, line);
}

void MqttPublisher::device_alarm(std::uint32_t data_id, const std::string& line) {
  inbox_.alarm(data_id, line);
}

void MqttPublisher::follow_devices(std::vector<std::uint32_t> data_ids) {
  inbox_.devices(std::move(data_ids));
}

void MqttPublisher::stop() {
  // Makes a repeated stop, or one without a start, do nothing; the destructor relies on this after
  // an explicit stop().
  if (!thread_.joinable()) return;
  inbox_.request_stop();
  thread_.join();
}

PublishStats MqttPublisher::stats() const { return loop_.stats(); }

std::string MqttPublisher::summary() const {
  const PublishStats s = stats();
  std::string line = loop_.where() + ": " + std::to_string(s.records_acknowledged) +
                     " records acknowledged, " + std::to_string(s.unsent) +
                     " waiting in the history for the next run";
  if (s.records_dropped > 0) {
    line += ", " + std::to_string(s.records_dropped) + " dropped unsent by the outbox bounds";
  }
  // With 3 dropped from the queue and 2 undelivered, the line says "5 alarms dropped (2 of them
  // undelivered at the stop)".
  const std::uint64_t alarms_lost = s.alarms_dropped + s.alarms_undelivered;
  if (alarms_lost > 0) {
    line += ", " + std::to_string(alarms_lost) + " alarms dropped";
    if (s.alarms_undelivered > 0) {
      line += " (" + std::to_string(s.alarms_undelivered) + " of them undelivered at the stop)";
    }
  }
  return line;
}

}  // namespace smd::publish
