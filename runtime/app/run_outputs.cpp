/*
 * Fans each event of a device controller out to the outputs that exist, skipping null ones.
 * Records go to the line stream in publish() and to the history in save(). Status and alarm
 * changes are turned into text once, so the line stream and the publisher get identical lines.
 */
#include "app/run_outputs.h"

#include "output/line_sink.h"
#include "publish/mqtt_publisher.h"
#include "sparkplug/edge_node.h"
#include "store/history_writer.h"

namespace smd::app {

RunOutputs::RunOutputs(std::shared_ptr<LineSink> records, std::shared_ptr<HistoryWriter> history,
                       std::shared_ptr<MqttPublisher> publisher)
    : records_(std::move(records)),
      history_(std::move(history)),
      publisher_(std::move(publisher)) {}

void RunOutputs::publish(const RecordArrival& record) {
  if (records_) records_->write_record(record);
}

// The history row keeps the record's time text beside its bytes.
bool RunOutputs::save(const RecordArrival& record) {
  // Without a history nothing is stored, and false tells the caller so.
  if (!history_) return false;
  std::optional<std::int64_t> restored_from;
  // Only a restored record names its source row; one without a known source is saved with none.
  if (record.restored) {
    if (auto source = restore_sources_.find(record.data_id); source != restore_sources_.end()) {
      restored_from = source->second;
    }
  }
  return history_->save(record, record_time_text(record), restored_from);
}

void RunOutputs::status(const DeviceStatus& status) {
  const std::string line = status_line(status);
  if (records_) records_->write_line(line);
  if (publisher_) publisher_->device_status(status.data_id, line);
  if (edge_node_) edge_node_->device_online(status.data_id, status.online);
}

void RunOutputs::alarm(const AlarmChange& alarm) {
  const std::string line = alarm_line(alarm);
  if (records_) records_->write_line(line);
  if (publisher_) publisher_->device_alarm(alarm.data_id, line);
}

}  // namespace smd::app
