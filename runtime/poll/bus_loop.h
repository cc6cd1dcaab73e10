#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rate_limited_report.h"
#include "base/stop_source.h"
#include "config/config.h"
#include "device/device_controller.h"
#include "poll/device_health.h"
#include "poll/modbus_link.h"
#include "poll/poll_namespace.h"
#include "poll/round_stats.h"

class SPModbus;

// One thread per bus (a serial line or a TCP endpoint). Its devices are
// polled in turn, one request at a time, each at its own interval; every
// operation of those devices runs on this thread.
namespace smd::poll {

// Where a device's polling stands. Kept with the device rather than its
// loop, so a bus that is restarted (a reload changed its devices) polls it
// on where it was: the next round when it was due, offline still offline.
struct PollState {
  bool started = false;  // a round was made; `first_round` and `next_due` hold
  std::chrono::steady_clock::time_point first_round{};
  std::chrono::steady_clock::time_point next_due{};
  int consecutive_failures = 0;
  bool offline = false;
  bool online_reported = false;
  std::optional<DeviceHealth> health;  // made with the first round: it needs the device's id
  std::string failure_text;            // of the round just failed, as an operator reads it
  FailureCause failure = FailureCause::timeout;  // of the round just failed
};

struct PolledDevice {
  const DeviceConfig* config = nullptr;
  SPModbus* device = nullptr;  // owned by the run
  std::shared_ptr<DeviceController> controller;
  std::optional<std::string> restore;  // a saved record, handed to LoadFromCache first
  RoundStats stats;
  // What the rounds took: from the start of the first to the end of the
  // last one's interval (when the next was due, or the round's end when it
  // ran over), so that rounds / elapsed is the rate the device was polled at.
  RoundStats::Duration elapsed{};
  PollState poll;
  // What went wrong in the latest failed round, in words; for summaries read
  // after the loop has joined.
  std::string last_error;
};

// Whether a bus keeps its line open between rounds. TCP buses close theirs
// when there are more of them than descriptor slots (LinkDescriptors), so
// that the slots go round: connect, poll, close.
enum class LinePolicy { keep_open, close_between_rounds };

class BusLoop {
 public:
  // `rounds`: stop each device after that many completed or failed rounds.
  // Every wait of the loop and its link ends at once when `stop` is
  // requested (a read in flight is waited out); `stop` outlives the loop.
  BusLoop(std::unique_ptr<ModbusLink> link, std::vector<PolledDevice*> devices,
          std::optional<std::uint64_t> rounds, const StopSource& stop,
          LinePolicy line = LinePolicy::keep_open);
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // `ended`, if given, is called on the loop's thread as its last act.
  void start(std::function<void()> ended = {});
  void join();
  // The thread has ended (its devices are done, or it was stopped).
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  const ModbusLink& link() const { return *link_; }

 private:
  enum class Outcome { completed, failed, interrupted };

  void run();
  void restore_saved_records();
  bool done(const PolledDevice& d) const;
  Outcome poll_round(PolledDevice& d);
  bool ensure_connected(PolledDevice& d);
  void note_device_error(PolledDevice& d, const std::string& error);
  void account(PolledDevice& d, Outcome outcome, std::chrono::steady_clock::time_point started);

  std::unique_ptr<ModbusLink> link_;
  std::vector<PolledDevice*> devices_;
  std::optional<std::uint64_t> rounds_;
  const StopSource& stop_;
  LinePolicy line_;
  RateLimitedReport open_error_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace smd::poll
