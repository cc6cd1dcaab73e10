#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "poll/bus_loop.h"
#include "service/service_namespace.h"

// Whether every bus thread is still making rounds, read from the round
// counters the threads keep anyway. A bus whose counter has not moved for
// longer than its devices' intervals and worst-case round times allow is
// stuck (a device operation that never returns, a thread that died): the
// service watchdog withholds its ping for it, so systemd restarts smd-host.
namespace smd::service {

// Reads a device may ask for in one round, for the bound below: the QV520
// reads three blocks; the rest leaves room for plug-ins that read more.
constexpr int kReadsPerRoundBound = 8;
// Added to every bus's bound: scheduling, a loaded machine, a slow restore.
constexpr std::chrono::milliseconds kStallSlack{2000};

// The longest a healthy bus may go without finishing a round: the longest
// interval of its devices (online or offline) plus the worst-case time of
// one round of each of them (connecting, every read with every retry, the
// pauses), times `slot_sharing` when buses take turns on descriptor slots.
std::chrono::milliseconds bus_stall_bound(const std::vector<const DeviceConfig*>& devices,
                                          std::size_t slot_sharing = 1);

struct WatchedBus {
  std::string name;  // "serial port /dev/ttyUSB0", "TCP 127.0.0.1:502"
  std::vector<const PolledDevice*> devices;
  std::chrono::milliseconds stall_bound{};
};

class BusProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // `rounds`: the run's round limit; a bus whose devices all made that many
  // has finished, not stalled.
  BusProgress(std::vector<WatchedBus> buses, std::optional<std::uint64_t> rounds,
              Clock::time_point start);

  // The buses that have not finished a round within their bound, in words;
  // empty while every bus makes progress.
  std::vector<std::string> stalled(Clock::time_point now);

  const std::vector<WatchedBus>& buses() const { return buses_; }

 private:
  struct Progress {
    std::uint64_t rounds = 0;
    Clock::time_point moved{};
  };
  bool finished(const WatchedBus& bus) const;

  std::vector<WatchedBus> buses_;
  std::vector<Progress> progress_;
  std::optional<std::uint64_t> rounds_;
};

}  // namespace smd::service
