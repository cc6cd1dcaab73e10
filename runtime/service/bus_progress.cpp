/*
 * Judges from the devices' round counters whether each bus still moves. bus_stall_bound works out
 * how long a bus may stay quiet, and BusProgress compares that with the time since it last saw the
 * bus's total change. Changes are noticed only inside stalled(), so its caller has to poll it
 * regularly. buses_ and progress_ are matched by index.
 */
#include "service/bus_progress.h"

#include <algorithm>

#include "poll/modbus_link.h"

namespace smd::service {
namespace {

using std::chrono::milliseconds;

// Failed rounds count too, so a bus whose devices are all offline still makes progress.
std::uint64_t rounds_of(const WatchedBus& bus) {
  std::uint64_t rounds = 0;
  for (const PolledDevice* device : bus.devices) rounds += device->stats.rounds();
  return rounds;
}

// One round at its worst: a connection made within the timeout, the pause
// after it, and every read timing out on every attempt, with the quiet-line
// wait of a serial line and the pause between requests.
milliseconds round_bound(const TransportConfig& t) {
  const milliseconds timeout(std::max(1, t.timeout_ms));
  const milliseconds quiet = std::min(ModbusLink::kQuietLine, timeout / 2);
  // The first attempt comes on top of the retries: 2 retries mean 3 timeouts. A negative setting
  // counts as none.
  const milliseconds read = (timeout + quiet) * (std::max(0, t.retries) + 1) +
                            ModbusLink::kRequestMargin +
                            milliseconds(std::max(0, t.pause_between_requests_ms));
  return timeout + milliseconds(std::max(0, t.pause_after_connect_ms)) + read * kReadsPerRoundBound;
}

}  // namespace

milliseconds bus_stall_bound(const std::vector<const DeviceConfig*>& devices,
                             std::size_t slot_sharing) {
  milliseconds longest_interval{0};
  milliseconds rounds{0};
  for (const DeviceConfig* device : devices) {
    // Only the longest interval counts, while the round bounds add up. Intervals of 1000 and 5000
    // ms with rounds of 3000 ms each give 5000 + 6000, plus the slack.
    longest_interval = std::max({longest_interval, milliseconds(device->poll_interval_ms),
                                 milliseconds(device->offline_retry_ms)});
    rounds += round_bound(device->transport);
  }
  const auto sharing = static_cast<milliseconds::rep>(std::max<std::size_t>(1, slot_sharing));
  return (longest_interval + rounds) * sharing + kStallSlack;
}

BusProgress::BusProgress(std::vector<WatchedBus> buses, std::optional<std::uint64_t> rounds,
                         Clock::time_point start)
    : buses_(std::move(buses)), rounds_(rounds) {
  for (const WatchedBus& bus : buses_) progress_.push_back({rounds_of(bus), start});
}

bool BusProgress::finished(const WatchedBus& bus) const {
  if (!rounds_) return false;
  return std::all_of(bus.devices.begin(), bus.devices.end(),
                     [&](const PolledDevice* d) { return d->stats.rounds() >= *rounds_; });
}

std::vector<std::string> BusProgress::stalled(Clock::time_point now) {
  std::vector<std::string> stuck;
  for (std::size_t i = 0; i < buses_.size(); ++i) {
    const WatchedBus& bus = buses_[i];
    Progress& p = progress_[i];
    const std::uint64_t rounds = rounds_of(bus);
    // A finished bus has its time refreshed on each call, so it never ages into a stall.
    if (rounds != p.rounds || finished(bus)) {
      p.rounds = rounds;
      p.moved = now;
      continue;
    }
    const auto quiet = std::chrono::duration_cast<milliseconds>(now - p.moved);
    // The time is left alone here, so a stuck bus is reported on every call until its counter
    // changes.
    if (quiet <= bus.stall_bound) continue;
    // The bound is rounded up to whole seconds: 12500 ms is shown as 13 s.
    stuck.push_back(bus.name + ": no round finished for " + std::to_string(quiet.count() / 1000) +
                    " s (a healthy bus finishes one within " +
                    std::to_string((bus.stall_bound.count() + 999) / 1000) + " s)");
  }
  return stuck;
}

}  // namespace smd::service
