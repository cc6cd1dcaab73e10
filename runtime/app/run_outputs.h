#pragma once

#include <memory>

#include "device/record_outputs.h"

// The outputs of `smd-host run` behind the device controllers' one
// interface: record lines to the record stream (made on its writer thread),
// rows to the history writer, status and alarm lines to the record stream
// and upward to the publisher. Each may be absent.
namespace smd_runtime {

class LineSink;
class HistoryWriter;
class MqttPublisher;

class RunOutputs : public RecordOutputs {
 public:
  RunOutputs(std::shared_ptr<LineSink> records, std::shared_ptr<HistoryWriter> history,
             std::shared_ptr<MqttPublisher> publisher);

  void publish(const RecordArrival& record) override;
  bool save(const RecordArrival& record) override;
  void status(const DeviceStatus& status) override;
  void alarm(const AlarmChange& alarm) override;

 private:
  const std::shared_ptr<LineSink> records_;
  const std::shared_ptr<HistoryWriter> history_;
  const std::shared_ptr<MqttPublisher> publisher_;
};

}  // namespace smd_runtime
