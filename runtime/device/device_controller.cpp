/*
 * Receives a device's callbacks and turns them into records, alarm changes, history rows and
 * status for the attached outputs. A round starts with begin_round; OnReadRegisters notes a bus
 * request that the bus loop collects with take_pending_read, and OnSendSP stores the published
 * record, which the threshold check and the history save of the same round then use. The last
 * reported values and the alarm states outlive the round, so that only changes are passed on.
 */
#include "device/device_controller.h"

#include <cmath>

#include "host/SMDVDevice.h"
#include "records/record_format.h"
#include "records/record_time.h"

namespace smd::device {
namespace {

// The record type a history row gets when no record was published with it.
constexpr int kUnknownRecordType = 0;

}  // namespace

// Keeps a reference, not a copy, so `config` must outlive the controller.
DeviceController::DeviceController(const DeviceConfig& config) : config_(config) {}

// Drops what belongs to one round. round_bytes_ stays, so that its storage is reused, and so do
// last_reported_ and alarms_, which compare one round with the next.
void DeviceController::begin_round() {
  pending_.reset();
  published_in_round_ = false;
  round_record_.reset();
}

// Hands a request out once: the slot is emptied, so a second call returns nothing until the device
// asks again.
std::optional<PendingRead> DeviceController::take_pending_read() {
  std::optional<PendingRead> read = pending_;
  pending_.reset();
  return read;
}

// The flag is set before the outputs are looked at, so online() is right without any attached.
// Relaxed order is enough because the flag announces no other data to the reading thread.
void DeviceController::report_online() {
  online_.store(true, std::memory_order_relaxed);
  if (!outputs_) return;
  DeviceStatus status;
  status.data_id = config_.data_id;
  status.online = true;
  status.time = clock_text(SystemClock::now());
  outputs_->status(status);
}

void DeviceController::report_offline(int consecutive_failures, int retry_ms,
                                      const std::string& cause) {
  online_.store(false, std::memory_order_relaxed);
  if (!outputs_) return;
  DeviceStatus status;
  status.data_id = config_.data_id;
  status.time = clock_text(SystemClock::now());
  status.failed_rounds = consecutive_failures;
  status.retry_ms = retry_ms;
  status.cause = cause;
  outputs_->status(status);
}

// RoundDone publishes before it runs the signal checks, so the signals are
// refreshed here from the record being published. Nothing here makes a text:
// the record's bytes go to the writers as they are.
int DeviceController::OnSendSP(SMDVDevice& device, int record_type, const unsigned char* data,
                               unsigned int length, bool /*delayed*/) {
  published_in_round_ = true;
  if (data != nullptr) {
    round_bytes_.assign(reinterpret_cast<const char*>(data), length);
  } else {
    round_bytes_.clear();
  }
  // The format is looked up by type and length together. With no match the record is still
  // published, only without a stamp and without refreshing the signals.
  const RecordFormat* format = data != nullptr ? find_record_format(record_type, length) : nullptr;
  RecordArrival& record = round_record_.emplace();
  record.data_id = config_.data_id;
  record.type = record_type;
  record.received_ms = received_ms_of(SystemClock::now());
  // Incremented before use, so the first record gets 1. Restored records take a number as well.
  record.seq = ++published_;
  record.restored = restoring_;
  record.bytes = round_bytes_;
  if (format != nullptr) record.stamp = read_stamp(*format, data);
  if (outputs_) outputs_->publish(record);
  if (format == nullptr) return 1;
  for (const std::string& signal : format->analog_signals) {
    device.ao_values_[signal] = static_cast<float>(*read_field(*format, data, signal));
  }
  return 1;
}

// Compares with the value last reported, not the one last seen, so a slow drift adds up until it
// counts. With a deadband of 0.5 and 20.0 reported, 20.25 and 20.5 are held back and 20.75 is
// reported. The isnan test is needed because any comparison with NaN is false: a change to or from
// NaN would go unreported, while NaN after NaN stays quiet.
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

// Has to run before the first check, which otherwise starts from Alarm::none. Signals no longer in
// the config are skipped.
void DeviceController::resume_alarms(const std::map<std::string, float>& last_readings) {
  for (const auto& [key, value] : last_readings) {
    auto limits = config_.signals.find(key);
    if (limits == config_.signals.end()) continue;
    alarms_[key] = alarm_of(limits->second, value);
  }
}

// Both limits are exclusive: with a high limit of 80, a value of 80 is no alarm. High is tested
// first, and NaN gives none.
DeviceController::Alarm DeviceController::alarm_of(const SignalConfig& signal, float value) {
  if (signal.high && value > *signal.high) return Alarm::high;
  if (signal.low && value < *signal.low) return Alarm::low;
  return Alarm::none;
}

int DeviceController::OnCheckThreshold(SMDVDevice& /*device*/, const std::string& key,
                                       const std::string& /*text*/, const float& value,
                                       int /*kind*/) {
  auto limits = config_.signals.find(key);
  if (limits == config_.signals.end()) return 0;
  const SignalConfig& signal = limits->second;
  const Alarm now = alarm_of(signal, value);
  // A signal seen for the first time is inserted as Alarm::none, so a normal first value reports
  // nothing.
  Alarm& before = alarms_[key];
  if (now == before) return 0;

  // An alarm belongs to the record the check ran on.
  if (outputs_) {
    AlarmChange change;
    change.data_id = config_.data_id;
    change.signal = key;
    change.time = round_record_ ? record_time_text(*round_record_) : clock_text(SystemClock::now());
    change.value = value;
    // The old alarm is ended before the new one is raised. With limits 10 and 80, a step from 85
    // to 5 hands on two changes: the end of the high alarm, then a raised low alarm with limit 10.
    if (before != Alarm::none) {
      change.high = before == Alarm::high;
      outputs_->alarm(change);
    }
    if (now != Alarm::none) {
      change.raised = true;
      change.high = now == Alarm::high;
      change.limit = change.high ? *signal.high : *signal.low;
      outputs_->alarm(change);
    }
  }
  // Stored even without outputs, so the return value still marks only real changes.
  before = now;
  return 1;
}

int DeviceController::OnSaveDeviceHistory(SMDVDevice& /*device*/, const unsigned char* data,
                                          unsigned int length) {
  if (!outputs_) return 0;
  // A device saves the record it has just published; one saved without a
  // publication in its round has no known type and is timed by the host.
  if (round_record_) return outputs_->save(*round_record_) ? 1 : 0;
  RecordArrival unpublished;
  unpublished.data_id = config_.data_id;
  unpublished.type = kUnknownRecordType;
  unpublished.received_ms = received_ms_of(SystemClock::now());
  if (data != nullptr) unpublished.bytes = {reinterpret_cast<const char*>(data), length};
  return outputs_->save(unpublished) ? 1 : 0;
}

// Only notes the request; the bus loop does the reading. There is one slot, so a second request
// before it is taken replaces the first.
int DeviceController::OnReadRegisters(SPModbus& /*device*/, int start, int count) {
  pending_ = PendingRead{start, count};
  return 1;
}

}  // namespace smd::device
