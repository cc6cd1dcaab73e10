#include "device/device_controller.h"

#include <json/writer.h>

#include <cmath>

#include "host/SMDVDevice.h"
#include "store/history_writer.h"
#include "output/line_sink.h"
#include "publish/mqtt_publisher.h"
#include "records/record_codec.h"
#include "records/record_time.h"

namespace smd_runtime {
namespace {

// The record type a history row gets when no record was published with it.
constexpr int kUnknownRecordType = 0;

}  // namespace

DeviceController::DeviceController(const DeviceConfig& config) : config_(config) {}

void DeviceController::attach_outputs(std::shared_ptr<LineSink> records,
                                      std::shared_ptr<HistoryWriter> history) {
  records_ = std::move(records);
  history_ = std::move(history);
}

void DeviceController::write_line(const std::string& line) {
  if (records_) records_->write_line(line);
}

void DeviceController::begin_round() {
  pending_.reset();
  published_in_round_ = false;
  round_record_.reset();
}

std::optional<PendingRead> DeviceController::take_pending_read() {
  std::optional<PendingRead> read = pending_;
  pending_.reset();
  return read;
}

void DeviceController::report_online() {
  online_.store(true, std::memory_order_relaxed);
  const std::string line = "{\"type\":\"status\",\"dataId\":" +
                           std::to_string(config_.data_id) + ",\"status\":\"online\",\"time\":\"" +
                           clock_text(SystemClock::now()) + "\"}";
  write_line(line);
  if (publisher_) publisher_->device_status(config_.data_id, line);
}

void DeviceController::report_offline(int consecutive_failures, int retry_ms,
                                      const std::string& cause) {
  online_.store(false, std::memory_order_relaxed);
  std::string line = "{\"type\":\"status\",\"dataId\":" + std::to_string(config_.data_id) +
                     ",\"status\":\"offline\",\"time\":\"" + clock_text(SystemClock::now()) +
                     "\",\"failedRounds\":" + std::to_string(consecutive_failures) +
                     ",\"retryMs\":" + std::to_string(retry_ms);
  if (!cause.empty()) line += ",\"cause\":" + Json::valueToQuotedString(cause.c_str());
  line += "}";
  write_line(line);
  if (publisher_) publisher_->device_status(config_.data_id, line);
}

void DeviceController::write_alarm(const std::string& line) {
  write_line(line);
  if (publisher_) publisher_->device_alarm(config_.data_id, line);
}

// RoundDone publishes before it runs the signal checks, so the signals are
// refreshed here from the record being published.
int DeviceController::OnSendSP(SMDVDevice& device, int record_type, const unsigned char* data,
                               unsigned int length, bool /*delayed*/) {
  published_in_round_ = true;
  round_record_ =
      decode_record(config_.data_id, record_type, data, length, SystemClock::now(), restoring_);
  const PublishedRecord& record = *round_record_;
  write_line(record.json());
  if (record.format == nullptr) return 1;
  for (const std::string& signal : record.format->analog_signals) {
    device.ao_values_[signal] = static_cast<float>(*record.value(signal));
  }
  return 1;
}

bool DeviceController::OnCheckAOReport(SMDVDevice& /*device*/, const std::string& key,
                                       float value) {
  float deadband = 0.0f;
  if (auto limits = config_.signals.find(key); limits != config_.signals.end()) {
    deadband = limits->second.deadband.value_or(0.0f);
  }
  auto last = last_reported_.find(key);
  const bool report = last == last_reported_.end() ||
                      std::isnan(value) != std::isnan(last->second) ||
                      std::fabs(value - last->second) > deadband;
  if (report) last_reported_[key] = value;
  return report;
}

int DeviceController::OnCheckThreshold(SMDVDevice& /*device*/, const std::string& key,
                                       const std::string& /*text*/, const float& value,
                                       int /*kind*/) {
  auto limits = config_.signals.find(key);
  if (limits == config_.signals.end()) return 0;
  const SignalLimits& signal = limits->second;
  Alarm now = Alarm::none;
  if (signal.high && value > *signal.high) now = Alarm::high;
  if (signal.low && value < *signal.low) now = Alarm::low;
  Alarm& before = alarms_[key];
  if (now == before) return 0;

  // An alarm belongs to the record the check ran on.
  const std::string time =
      round_record_ ? round_record_->time : clock_text(SystemClock::now());
  const std::string head = "{\"type\":\"alarm\",\"dataId\":" +
                           std::to_string(config_.data_id) + ",\"signal\":\"" + key +
                           "\",\"time\":\"" + time + "\"";
  if (before != Alarm::none) {
    const bool was_high = before == Alarm::high;
    write_alarm(head + ",\"alarm\":\"clear\",\"level\":\"" + (was_high ? "high" : "low") +
                "\",\"value\":" + json_number(value) + "}");
  }
  if (now != Alarm::none) {
    const bool high = now == Alarm::high;
    write_alarm(head + ",\"alarm\":\"raise\",\"level\":\"" + (high ? "high" : "low") +
                "\",\"value\":" + json_number(value) +
                ",\"limit\":" + json_number(high ? *signal.high : *signal.low) + "}");
  }
  before = now;
  return 1;
}

int DeviceController::OnSaveDeviceHistory(SMDVDevice& /*device*/, const unsigned char* data,
                                          unsigned int length) {
  if (history_ == nullptr) return 0;
  // A device saves the record it has just published; one saved without a
  // publication in its round has no known type.
  if (!round_record_) {
    return history_->save(config_.data_id, kUnknownRecordType, clock_text(SystemClock::now()),
                          data, length)
               ? 1
               : 0;
  }
  std::optional<std::int64_t> restored_from;
  if (round_record_->restored) restored_from = restore_source_seq_;
  return history_->save(*round_record_, data, length, restored_from) ? 1 : 0;
}

int DeviceController::OnReadRegisters(SPModbus& /*device*/, int start, int count) {
  pending_ = PendingRead{start, count};
  return 1;
}

}  // namespace smd_runtime
