#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rate_limited_report.h"
#include "config/config.h"
#include "device/device_controller.h"
#include "poll/modbus_link.h"
#include "poll/round_stats.h"

class SPModbus;

// One thread per bus (a serial line or a TCP endpoint). Its devices are
// polled in turn, one request at a time, each at its own interval; every
// operation of those devices runs on this thread.
namespace smd_runtime {

struct PolledDevice {
  const DeviceConfig* config = nullptr;
  SPModbus* device = nullptr;  // owned by the run
  std::shared_ptr<DeviceController> controller;
  std::optional<std::string> restore;  // a saved record, handed to LoadFromCache first
  RoundStats stats;
  RoundStats::Duration elapsed{};  // from the start of polling to its last round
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
  BusLoop(std::unique_ptr<ModbusLink> link, std::vector<PolledDevice*> devices,
          std::optional<std::uint64_t> rounds, const std::atomic<bool>& stop,
          LinePolicy line = LinePolicy::keep_open);
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  void start();
  void join();

 private:
  enum class Outcome { completed, failed, interrupted };
  struct Schedule {
    PolledDevice* polled = nullptr;
    std::chrono::steady_clock::time_point next_due{};
    int consecutive_failures = 0;
    bool offline = false;
    bool online_reported = false;
    RateLimitedReport device_error;  // the latest failure in words, reported when it starts
    FailureCause failure = FailureCause::timeout;  // of the round just failed
  };

  void run();
  void restore_saved_records();
  bool done(const Schedule& s) const;
  bool wait_until(std::chrono::steady_clock::time_point due) const;
  Outcome poll_round(Schedule& s);
  bool ensure_connected(Schedule& s);
  void note_device_error(Schedule& s, const std::string& error);
  void account(Schedule& s, Outcome outcome, std::chrono::steady_clock::time_point started);

  std::unique_ptr<ModbusLink> link_;
  std::vector<Schedule> schedules_;
  std::optional<std::uint64_t> rounds_;
  const std::atomic<bool>& stop_;
  LinePolicy line_;
  RateLimitedReport open_error_;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

}  // namespace smd_runtime
