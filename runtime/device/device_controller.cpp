#include "device/device_controller.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cmath>

#include "host/SMDVDevice.h"
#include "host/ttime.h"
#include "store/history_writer.h"
#include "output/line_sink.h"
#include "records/record_codec.h"

namespace smd_runtime {

namespace {

std::string now_stamp() {
  return format_stamp(get_ttime(boost::posix_time::second_clock::local_time()));
}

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
}

std::optional<PendingRead> DeviceController::take_pending_read() {
  std::optional<PendingRead> read = pending_;
  pending_.reset();
  return read;
}

void DeviceController::report_online() {
  write_line("{\"dataId\":" + std::to_string(config_.data_id) +
             ",\"status\":\"online\",\"time\":\"" + now_stamp() + "\"}");
}

void DeviceController::report_offline(int consecutive_failures, int retry_ms) {
  write_line("{\"dataId\":" + std::to_string(config_.data_id) +
             ",\"status\":\"offline\",\"time\":\"" + now_stamp() +
             "\",\"failedRounds\":" + std::to_string(consecutive_failures) +
             ",\"retryMs\":" + std::to_string(retry_ms) + "}");
}

// RoundDone publishes before it runs the signal checks, so the signals are
// refreshed here from the record being published.
int DeviceController::OnSendSP(SMDVDevice& device, int record_type, const unsigned char* data,
                               unsigned int length, bool /*delayed*/) {
  published_in_round_ = true;
  last_record_type_ = record_type;
  write_line(record_json(config_.data_id, record_type, data, length));
  const std::optional<QV520Reading> reading = record_type == kQV520RecordTypeId
                                                  ? decode_qv520_record(data, length)
                                                  : std::nullopt;
  if (!reading) {
    last_record_time_ = now_stamp();
    return 1;
  }
  last_record_time_ = format_stamp(reading->stamp);
  device.ao_values_[kAnalogSignalNames[0]] = reading->val_0500;
  device.ao_values_[kAnalogSignalNames[1]] = reading->val_0502;
  device.ao_values_[kAnalogSignalNames[2]] = reading->val_0504;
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

  const std::string head = "{\"dataId\":" + std::to_string(config_.data_id) + ",\"signal\":\"" +
                           key + "\",\"time\":\"" + last_record_time_ + "\"";
  if (before != Alarm::none) {
    const bool was_high = before == Alarm::high;
    write_line(head + ",\"alarm\":\"clear\",\"level\":\"" + (was_high ? "high" : "low") +
               "\",\"value\":" + json_number(value) + "}");
  }
  if (now != Alarm::none) {
    const bool high = now == Alarm::high;
    write_line(head + ",\"alarm\":\"raise\",\"level\":\"" + (high ? "high" : "low") +
               "\",\"value\":" + json_number(value) +
               ",\"limit\":" + json_number(high ? *signal.high : *signal.low) + "}");
  }
  before = now;
  return 1;
}

int DeviceController::OnSaveDeviceHistory(SMDVDevice& /*device*/, const unsigned char* data,
                                          unsigned int length) {
  if (history_ == nullptr) return 0;
  const std::string time = last_record_time_.empty() ? now_stamp() : last_record_time_;
  return history_->save(config_.data_id, last_record_type_, time, data, length) ? 1 : 0;
}

int DeviceController::OnReadRegisters(SPModbus& /*device*/, int start, int count) {
  pending_ = PendingRead{start, count};
  return 1;
}

}  // namespace smd_runtime
