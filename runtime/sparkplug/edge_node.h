#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "sparkplug/edge_inbox.h"
#include "sparkplug/edge_node_loop.h"
#include "sparkplug/edge_node_options.h"
#include "sparkplug/sparkplug_namespace.h"

// The Sparkplug B edge node of publish.sparkplug: the devices' saved rows
// upward as DDATA, store-and-forward from the history database like the
// JSON publisher, under the session rules of EdgeSession. One thread does
// all of it (see EdgeNodeLoop); the calls below only post to its inbox.
namespace smd::sparkplug {

class EdgeNode {
 public:
  // Checks the settings (TLS files, password file): ConfigError. Nothing is
  // opened or connected yet.
  EdgeNode(const HostConfig& config, std::string version,
           const EdgeNodeOptions& options = EdgeNodeOptions());
  ~EdgeNode();
  EdgeNode(const EdgeNode&) = delete;
  EdgeNode& operator=(const EdgeNode&) = delete;

  // Reads the node's state from the history file (made by the run before)
  // and starts. StoreError naming the file. `progress`: where the devices'
  // confirmed seqs go to be saved with the history writer's next commit;
  // none: a commit of the node's own saves them.
  void start(const std::string& history_path, ProgressSink progress = nullptr);

  // Any thread, never blocking.
  void record_committed(std::uint32_t data_id);
  void device_online(std::uint32_t data_id, bool online);
  // A reload applied: the devices polled from now on.
  void follow_devices(std::vector<FollowedDevice> devices);

  // Orderly end: the last rows while the broker is there, NDEATH, DISCONNECT.
  void stop();

  EdgeNodeStats stats() const;
  std::string summary() const;

 private:
  EdgeInbox inbox_;
  EdgeNodeLoop loop_;
  std::thread thread_;
};

}  // namespace smd::sparkplug
