/*
 * Runs the edge node loop on a thread of its own and passes calls from other threads to it through
 * the inbox. Posts made before start() wait there until the loop takes them.
 */
#include "sparkplug/edge_node.h"

#include <exception>

#include "base/log.h"

namespace smd::sparkplug {

EdgeNode::EdgeNode(const HostConfig& config, std::string version, const EdgeNodeOptions& options)
    : loop_(config, std::move(version), options, inbox_) {}

EdgeNode::~EdgeNode() { stop(); }

void EdgeNode::start(const std::string& history_path, ProgressSink progress) {
  // Opened on the caller's thread, so a failure is thrown to the caller and no thread is started.
  loop_.open(history_path, std::move(progress));
  thread_ = std::thread([this] {
    // An exception leaving the thread's function would end the whole process.
    try {
      loop_.run();
    } catch (const std::exception& e) {
      // Nothing above it can take this over: said, and polling goes on
      // with the rows kept in the history for the next run.
      log(LogLevel::error, loop_.where() + ": the edge node stopped: " + e.what() +
                               "; its rows wait in the history for the next run");
    }
  });
}

void EdgeNode::record_committed(std::uint32_t data_id) { inbox_.committed(data_id); }

void EdgeNode::device_online(std::uint32_t data_id, bool online) {
  inbox_.device_online(data_id, online);
}

void EdgeNode::follow_devices(std::vector<FollowedDevice> devices) {
  inbox_.devices(std::move(devices));
}

void EdgeNode::stop() {
  inbox_.request_stop();
  // A second stop(), such as the destructor's after an explicit one, or a stop without a start,
  // finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

EdgeNodeStats EdgeNode::stats() const { return loop_.stats(); }

std::string EdgeNode::summary() const {
  const EdgeNodeStats s = stats();
  return loop_.where() + ": " + std::to_string(s.sessions) + " session(s), " +
         std::to_string(s.records_sent) + " DDATA sent (" + std::to_string(s.historical_sent) +
         " historical), " + std::to_string(s.records_confirmed) + " confirmed by the broker, " +
         std::to_string(s.commands_refused) + " command(s) not carried out, " +
         std::to_string(s.unsent) + " row(s) not confirmed" +
         (s.records_dropped > 0
              ? ", " + std::to_string(s.records_dropped) + " skipped by the outbox bounds"
              : "");
}

}  // namespace smd::sparkplug
