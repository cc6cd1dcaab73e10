#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "app/app_namespace.h"
#include "device/record_outputs.h"

// The outputs of `smd-host run` behind the device controllers' one
// interface: record lines to the record stream (made on its writer thread),
// rows to the history writer, status and alarm lines to the record stream
// and upward to the publisher. Each may be absent.
namespace smd::output {
class LineSink;
}  // namespace smd::output

namespace smd::store {
class HistoryWriter;
}  // namespace smd::store

namespace smd::publish {
class MqttPublisher;
}  // namespace smd::publish

namespace smd::sparkplug {
class EdgeNode;
}  // namespace smd::sparkplug

namespace smd::app {

class RunOutputs : public RecordOutputs {
 public:
  RunOutputs(std::shared_ptr<LineSink> records, std::shared_ptr<HistoryWriter> history,
             std::shared_ptr<MqttPublisher> publisher);

  // The history row (its seq) a device's restore republishes, named in the
  // row it saves. Set before polling starts.
  void set_restore_source(std::uint32_t data_id, std::optional<std::int64_t> seq) {
    restore_sources_[data_id] = seq;
  }

  // The Sparkplug edge node, told of each device's online state.
  void set_edge_node(std::shared_ptr<EdgeNode> edge_node) { edge_node_ = std::move(edge_node); }

  void publish(const RecordArrival& record) override;
  bool save(const RecordArrival& record) override;
  void status(const DeviceStatus& status) override;
  void alarm(const AlarmChange& alarm) override;

 private:
  const std::shared_ptr<LineSink> records_;
  const std::shared_ptr<HistoryWriter> history_;
  const std::shared_ptr<MqttPublisher> publisher_;
  std::shared_ptr<EdgeNode> edge_node_;
  std::map<std::uint32_t, std::optional<std::int64_t>> restore_sources_;
};

}  // namespace smd::app
