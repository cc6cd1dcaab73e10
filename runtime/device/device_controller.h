#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "device/device_namespace.h"
#include "device/record_outputs.h"
#include "host/SMDController.h"
#include "records/published_record.h"

// The host side of one device: where its bus requests, records, history,
// checks and status go. Every call comes from the device's bus thread (or,
// before polling starts, from start-up), one at a time.
namespace smd::device {

struct PendingRead {
  int start = 0;
  int count = 0;
};

class DeviceController : public SMDController {
 public:
  explicit DeviceController(const DeviceConfig& config);

  // Outputs are attached once the device has accepted its settings, so a
  // device that refuses them leaves no output behind. Without them nothing
  // is written or saved (`check`).
  void attach_outputs(std::shared_ptr<RecordOutputs> outputs) { outputs_ = std::move(outputs); }

  // The bus loop's side of a round.
  void begin_round();
  std::optional<PendingRead> take_pending_read();
  bool round_published() const { return published_in_round_; }

  // While a scope is alive, what the device publishes is a record restored
  // from the history, not a polled one.
  class RestoreScope {
   public:
    explicit RestoreScope(DeviceController& controller) : controller_(controller) {
      controller_.restoring_ = true;
    }
    ~RestoreScope() { controller_.restoring_ = false; }
    RestoreScope(const RestoreScope&) = delete;
    RestoreScope& operator=(const RestoreScope&) = delete;

   private:
    DeviceController& controller_;
  };

  // The record published in the current round (or restore), if any; its
  // bytes stay valid until the next round begins.
  const std::optional<RecordArrival>& round_record() const { return round_record_; }

  // Hands the status on: online, or offline with the failures so far.
  void report_online();
  void report_offline(int consecutive_failures, int retry_ms, const std::string& cause = "");
  // Takes up the alarm states a run before this one left with its last
  // saved readings, without reporting them again: an alarm still raised is
  // not raised a second time, one that has ended meanwhile is cleared by
  // the first check.
  void resume_alarms(const std::map<std::string, float>& last_readings);
  // The state last reported; false until the first round completed. Any
  // thread may ask.
  bool online() const { return online_.load(std::memory_order_relaxed); }

  int OnSendSP(SMDVDevice& device, int record_type, const unsigned char* data, unsigned int length,
               bool delayed) override;
  bool OnCheckAOReport(SMDVDevice& device, const std::string& key, float value) override;
  int OnCheckThreshold(SMDVDevice& device, const std::string& key, const std::string& text,
                       const float& value, int kind) override;
  int OnSaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                          unsigned int length) override;
  int OnReadRegisters(SPModbus& device, int start, int count) override;

 private:
  enum class Alarm { none, high, low };
  static Alarm alarm_of(const SignalConfig& signal, float value);

  const DeviceConfig& config_;
  std::shared_ptr<RecordOutputs> outputs_;

  std::optional<PendingRead> pending_;
  bool published_in_round_ = false;
  std::atomic<bool> online_{false};
  bool restoring_ = false;
  // What the device published in this round, its bytes in a buffer kept
  // from round to round; the round's checks and its history row read it.
  std::optional<RecordArrival> round_record_;
  std::string round_bytes_;
  std::uint64_t published_ = 0;
  std::map<std::string, float> last_reported_;
  std::map<std::string, Alarm> alarms_;
};

}  // namespace smd::device
