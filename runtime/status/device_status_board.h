#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/annotated_mutex.h"
#include "config/config.h"
#include "host/ttime.h"
#include "records/published_record.h"
#include "records/record_time.h"
#include "status/sample_window.h"
#include "status/status_namespace.h"

// What the status page knows of one device beyond its counters: its state
// as last reported and since when, its latest record and signal values, the
// signals' alarm state, and the recent values. The device's bus thread
// writes; the page's thread takes copies. One short lock per write, held
// for a few copies, never while anything waits.
namespace smd::status {

enum class DeviceState { unknown, online, offline };
const char* device_state_label(DeviceState state);  // "unknown", "online", "offline"

struct SignalState {
  std::string name;
  float value = 0;
  // Configured limits; without either there is no threshold state.
  std::optional<float> high;
  std::optional<float> low;
  const char* alarm = nullptr;  // "high", "low", or null while within the limits
};

struct DeviceSnapshot {
  std::uint32_t data_id = 0;
  DeviceState state = DeviceState::unknown;
  std::optional<SystemClock::time_point> since;  // of the state
  std::string cause;                             // offline: the last failure, in words
  int failed_rounds = 0;                         // offline: the failures in a row then
  // The latest record's stamp (when its format has one) and receive time.
  std::optional<ttime> stamp;
  std::optional<SystemClock::time_point> received;
  bool restored = false;  // the latest record came from the history
  std::vector<SignalState> signals;
};

class DeviceStatusBoard {
 public:
  DeviceStatusBoard(const DeviceConfig& config, WindowOptions window = {});
  DeviceStatusBoard(const DeviceStatusBoard&) = delete;
  DeviceStatusBoard& operator=(const DeviceStatusBoard&) = delete;

  // The bus thread's side.
  void online(SystemClock::time_point at);
  void offline(SystemClock::time_point at, int failed_rounds, const std::string& cause);
  // A record as the device published it (its bytes read during the call).
  void record(const RecordArrival& record);
  // "high" or "low" when raised, null when cleared.
  void alarm(const std::string& signal, const char* level);

  // Before polling: a saved record's values, into the window only.
  void preload(const PublishedRecord& record, std::int64_t time_ms);

  // Any thread.
  DeviceSnapshot snapshot() const;
  // When the latest record arrived; nullopt before the first.
  std::optional<SystemClock::time_point> last_received() const;
  // The signals' names, in the order of samples().values.
  std::vector<std::string> signal_names() const;
  SampleWindow::Points samples(std::int64_t since_ms, std::int64_t now_ms) const;

 private:
  void take_signals(const RecordFormat& format) REQUIRES(mutex_);
  std::vector<float> values_of(const RecordFormat& format, const unsigned char* data) const
      REQUIRES(mutex_);

  const DeviceConfig& config_;
  WindowOptions window_options_;
  mutable Mutex mutex_;
  DeviceSnapshot current_ GUARDED_BY(mutex_);
  std::optional<SampleWindow> window_ GUARDED_BY(mutex_);  // made with the first known record
};

}  // namespace smd::status
