#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "host/SMDController.h"
#include "records/published_record.h"

// The host side of one device: where its bus requests, records, history,
// checks and status go. Every call comes from the device's bus thread (or,
// before polling starts, from start-up), one at a time.
namespace smd_runtime {

class LineSink;
class HistoryWriter;
class MqttPublisher;

struct PendingRead {
  int start = 0;
  int count = 0;
};

class DeviceController : public SMDController {
 public:
  explicit DeviceController(const DeviceConfig& config);

  // Outputs are attached once the device has accepted its settings, so a
  // device that refuses them leaves no output behind. `history` may be null.
  void attach_outputs(std::shared_ptr<LineSink> records, std::shared_ptr<HistoryWriter> history);
  // Status and alarm lines go upward too (records reach it from the history).
  void attach_publisher(std::shared_ptr<MqttPublisher> publisher) {
    publisher_ = std::move(publisher);
  }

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

  // The history row (its seq) a restore republishes, named in the row it saves.
  void set_restore_source(std::optional<std::int64_t> seq) { restore_source_seq_ = seq; }

  // The record published in the current round (or restore), if any.
  const std::optional<PublishedRecord>& round_record() const { return round_record_; }

  // Writes {"type":"status","dataId":..,"status":"online",..} or the offline form.
  void report_online();
  void report_offline(int consecutive_failures, int retry_ms, const std::string& cause = "");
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
  void write_line(const std::string& line);
  void write_alarm(const std::string& line);

  const DeviceConfig& config_;
  std::shared_ptr<LineSink> records_;
  std::shared_ptr<HistoryWriter> history_;
  std::shared_ptr<MqttPublisher> publisher_;

  std::optional<PendingRead> pending_;
  bool published_in_round_ = false;
  std::atomic<bool> online_{false};
  bool restoring_ = false;
  std::optional<std::int64_t> restore_source_seq_;
  // Decoded once, when published; the round's checks and its history row
  // read it. Cleared when the next round begins.
  std::optional<PublishedRecord> round_record_;
  std::map<std::string, float> last_reported_;
  std::map<std::string, Alarm> alarms_;
};

}  // namespace smd_runtime
