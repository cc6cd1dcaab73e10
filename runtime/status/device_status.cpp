/*
 * Keeps the latest state of one device, its last record, its signals' values and alarms, and a
 * window of recent samples. One mutex guards all of it, and readers get copies, so they see no
 * half-written update. The signal list and the window are made together by the first record whose
 * format has analog signals, whether it comes through record() or preload(), and keep the same
 * signal order from then on.
 */
#include "status/device_status.h"

#include <chrono>

namespace smd_runtime {

const char* device_state_label(DeviceState state) {
  switch (state) {
    case DeviceState::online:
      return "online";
    case DeviceState::offline:
      return "offline";
    case DeviceState::unknown:
      break;
  }
  return "unknown";
}

DeviceStatus::DeviceStatus(const DeviceConfig& config, WindowOptions window)
    : config_(config), window_options_(window) {
  current_.data_id = config.data_id;
}

void DeviceStatus::online(SystemClock::time_point at) {
  const std::lock_guard<std::mutex> lock(mutex_);
  current_.state = DeviceState::online;
  current_.since = at;
  current_.cause.clear();
  current_.failed_rounds = 0;
}

void DeviceStatus::offline(SystemClock::time_point at, int failed_rounds,
                           const std::string& cause) {
  const std::lock_guard<std::mutex> lock(mutex_);
  current_.state = DeviceState::offline;
  current_.since = at;
  current_.cause = cause;
  current_.failed_rounds = failed_rounds;
}

// Called with the lock held.
void DeviceStatus::take_signals(const RecordFormat& format) {
  // The first usable format fixes the list for good; appending a second would outgrow the signal
  // count the window was built for.
  if (window_) return;
  for (const std::string& name : format.analog_signals) {
    SignalState signal;
    signal.name = name;
    if (const auto limits = config_.signals.find(name); limits != config_.signals.end()) {
      signal.high = limits->second.high;
      signal.low = limits->second.low;
    }
    current_.signals.push_back(std::move(signal));
  }
  window_.emplace(current_.signals.size(), window_options_);
}

std::vector<float> DeviceStatus::values_of(const PublishedRecord& record) const {
  std::vector<float> values;
  values.reserve(current_.signals.size());
  for (const SignalState& signal : current_.signals) {
    // A signal this record lacks counts as 0, so there is one value per signal; SampleWindow
    // ignores a sample of any other length.
    values.push_back(static_cast<float>(record.value(signal.name).value_or(0.0)));
  }
  return values;
}

std::int64_t epoch_ms(SystemClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

void DeviceStatus::record(const PublishedRecord& record, SystemClock::time_point received) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Taken from every record, so last_received() moves on even when there are no values to decode.
  current_.record_time = record.time;
  current_.received = received;
  current_.restored = record.restored;
  // A record of a type the host cannot decode carries no signal values.
  if (record.format == nullptr || record.format->analog_signals.empty()) return;
  // Has to run before values_of(), which walks the signal list made here.
  take_signals(*record.format);
  const std::vector<float> values = values_of(record);
  for (std::size_t i = 0; i < values.size(); ++i) current_.signals[i].value = values[i];
  // The window may skip this sample as too close to the one before, while the current values above
  // are replaced regardless.
  window_->add(epoch_ms(received), values);
}

void DeviceStatus::alarm(const std::string& signal, const char* level) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // An alarm raised before the first usable record finds an empty list and leaves no trace.
  for (SignalState& state : current_.signals) {
    if (state.name == signal) state.alarm = level;
  }
}

void DeviceStatus::preload(const PublishedRecord& record, std::int64_t time_ms) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (record.format == nullptr || record.format->analog_signals.empty()) return;
  take_signals(*record.format);
  window_->add(time_ms, values_of(record));
}

DeviceSnapshot DeviceStatus::snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

std::optional<SystemClock::time_point> DeviceStatus::last_received() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return current_.received;
}

std::vector<std::string> DeviceStatus::signal_names() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const SignalState& signal : current_.signals) names.push_back(signal.name);
  return names;
}

SampleWindow::Points DeviceStatus::samples(std::int64_t since_ms, std::int64_t now_ms) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Without a usable record yet, the result has no per-signal vectors either, not even empty ones.
  if (!window_) return {};
  return window_->since(since_ms, now_ms);
}

}  // namespace smd_runtime
