/*
 * Keeps the current picture of one device: connection state, latest record, alarm levels and a
 * window of recent values. Each public method takes the mutex once, and the private helpers rely
 * on their caller holding it. The signal list and the window are made together from the first
 * record with analog signals, live or preloaded, and stay fixed from then on. Readers get copies,
 * so they hold no lock while using them.
 */
#include "status/device_status_board.h"

#include <chrono>

#include "records/record_format.h"

namespace smd::status {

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

// The configuration is kept by reference and must outlive the board.
DeviceStatusBoard::DeviceStatusBoard(const DeviceConfig& config, WindowOptions window)
    : config_(config), window_options_(window) {
  current_.data_id = config.data_id;
}

// A repeated call moves `since` forward even when the device was already online.
void DeviceStatusBoard::online(SystemClock::time_point at) {
  const MutexLock lock(mutex_);
  current_.state = DeviceState::online;
  current_.since = at;
  current_.cause.clear();
  current_.failed_rounds = 0;
}

void DeviceStatusBoard::offline(SystemClock::time_point at, int failed_rounds,
                                const std::string& cause) {
  const MutexLock lock(mutex_);
  current_.state = DeviceState::offline;
  current_.since = at;
  current_.cause = cause;
  current_.failed_rounds = failed_rounds;
}

// Runs its body once. The window takes samples of exactly one width, so a later format must not
// change the number of signals.
void DeviceStatusBoard::take_signals(const RecordFormat& format) {
  if (window_) return;
  for (const std::string& name : format.analog_signals) {
    SignalState signal;
    signal.name = name;
    // A signal without configured limits keeps both empty.
    if (const auto limits = config_.signals.find(name); limits != config_.signals.end()) {
      signal.high = limits->second.high;
      signal.low = limits->second.low;
    }
    current_.signals.push_back(std::move(signal));
  }
  window_.emplace(current_.signals.size(), window_options_);
}

// Goes by the board's signal list, not the format's, so the result has the width and order the
// window expects. A signal without a value reads as 0.
std::vector<float> DeviceStatusBoard::values_of(const RecordFormat& format,
                                                const unsigned char* data) const {
  std::vector<float> values;
  values.reserve(current_.signals.size());
  for (const SignalState& signal : current_.signals) {
    values.push_back(static_cast<float>(read_field(format, data, signal.name).value_or(0.0)));
  }
  return values;
}

void DeviceStatusBoard::record(const RecordArrival& record) {
  const auto* data = reinterpret_cast<const unsigned char*>(record.bytes.data());
  const RecordFormat* format = find_record_format(record.type, record.bytes.size());
  const SystemClock::time_point received{std::chrono::milliseconds(record.received_ms)};
  const MutexLock lock(mutex_);
  // Set before the format is tested, so last_received() also advances for a record that cannot be
  // decoded; the signals then keep their earlier values.
  current_.stamp = record.stamp;
  current_.received = received;
  current_.restored = record.restored;
  // A record of a type the host cannot decode carries no signal values.
  if (format == nullptr || format->analog_signals.empty()) return;
  take_signals(*format);
  const std::vector<float> values = values_of(*format, data);
  for (std::size_t i = 0; i < values.size(); ++i) current_.signals[i].value = values[i];
  // The window may drop this sample as too close to the previous one; the current values above are
  // updated regardless.
  window_->add(record.received_ms, values);
}

// The pointer itself is stored, so `level` must outlive the board and its snapshots, as a string
// literal does. A name not in the list changes nothing, which is the case for any signal until the
// list is made.
void DeviceStatusBoard::alarm(const std::string& signal, const char* level) {
  const MutexLock lock(mutex_);
  for (SignalState& state : current_.signals) {
    if (state.name == signal) state.alarm = level;
  }
}

// Leaves the current values, stamp and receive time alone, though it may create the signal list.
// Saved records must come in oldest first, because the window drops a sample older than its
// newest.
void DeviceStatusBoard::preload(const PublishedRecord& record, std::int64_t time_ms) {
  const MutexLock lock(mutex_);
  if (record.format == nullptr || record.format->analog_signals.empty()) return;
  take_signals(*record.format);
  std::vector<float> values;
  for (const SignalState& signal : current_.signals) {
    values.push_back(static_cast<float>(record.value(signal.name).value_or(0.0)));
  }
  window_->add(time_ms, values);
}

DeviceSnapshot DeviceStatusBoard::snapshot() const {
  const MutexLock lock(mutex_);
  return current_;
}

std::optional<SystemClock::time_point> DeviceStatusBoard::last_received() const {
  const MutexLock lock(mutex_);
  return current_.received;
}

std::vector<std::string> DeviceStatusBoard::signal_names() const {
  const MutexLock lock(mutex_);
  std::vector<std::string> names;
  for (const SignalState& signal : current_.signals) names.push_back(signal.name);
  return names;
}

SampleWindow::Points DeviceStatusBoard::samples(std::int64_t since_ms, std::int64_t now_ms) const {
  const MutexLock lock(mutex_);
  // Before the first usable record the result has no list per signal; afterwards it has one for
  // each, even if empty.
  if (!window_) return {};
  return window_->since(since_ms, now_ms);
}

}  // namespace smd::status
