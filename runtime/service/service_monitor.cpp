/*
 * Keeps the service manager informed through notifier_: readiness, a status line and watchdog
 * pings. ready() starts a thread running watch(), which asks BusProgress for stuck buses on every
 * tick and pings only when there are none. buses_ and generation_ are shared between that thread
 * and reloaded() under mutex_; messages are sent with the lock released, so a slow send does not
 * hold up the other side.
 */
#include "service/service_monitor.h"

#include <algorithm>

#include "base/log.h"

namespace smd::service {

std::string service_status(const std::vector<WatchedBus>& buses) {
  // `systemctl status` shows this line: the offline devices are named, the
  // first few of them, so the operator knows which without the journal.
  constexpr std::size_t kNamedOffline = 5;
  std::size_t devices = 0, online = 0;
  std::uint64_t completed = 0, failed = 0;
  std::vector<std::uint32_t> offline;
  for (const WatchedBus& bus : buses) {
    for (const PolledDevice* d : bus.devices) {
      ++devices;
      // A device without a controller counts as offline; one without a config is counted but
      // cannot be named.
      if (d->controller && d->controller->online()) {
        ++online;
      } else if (d->config != nullptr) {
        offline.push_back(d->config->data_id);
      }
      completed += d->stats.completed();
      failed += d->stats.failed();
    }
  }
  std::string named;
  if (!offline.empty()) {
    std::sort(offline.begin(), offline.end());
    named = offline.size() == 1 ? " (device " : " (devices ";
    for (std::size_t i = 0; i < offline.size() && i < kNamedOffline; ++i) {
      named += (i ? ", " : "") + std::to_string(offline[i]);
    }
    // Seven offline devices numbered 1 to 7 read "(devices 1, 2, 3, 4, 5 and 2 more)".
    if (offline.size() > kNamedOffline) {
      named += " and " + std::to_string(offline.size() - kNamedOffline) + " more";
    }
    named += ")";
  }
  return "polling " + std::to_string(devices) + (devices == 1 ? " device" : " devices") + " on " +
         std::to_string(buses.size()) + (buses.size() == 1 ? " bus: " : " buses: ") +
         std::to_string(online) + " online, " + std::to_string(devices - online) + " offline" +
         named + "; " + std::to_string(completed) + " rounds completed, " + std::to_string(failed) +
         " failed";
}

ServiceMonitor::ServiceMonitor(std::vector<WatchedBus> buses, std::optional<std::uint64_t> rounds)
    : buses_(std::move(buses)), rounds_(rounds) {}

// The thread uses this object's members, so it has to end before they are destroyed.
ServiceMonitor::~ServiceMonitor() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ServiceMonitor::ready() {
  // Does nothing without an active notifier, and a second call does not start a second thread.
  if (!notifier_.active() || thread_.joinable()) return;
  std::string status;
  {
    const MutexLock lock(mutex_);
    status = service_status(buses_);
  }
  notifier_.ready(status);
  thread_ = std::thread([this] { watch(); });
}

void ServiceMonitor::reloading() { notifier_.reloading(); }

void ServiceMonitor::reloaded(std::vector<WatchedBus> buses) {
  std::string status;
  {
    MutexLock lock(mutex_);
    buses_ = std::move(buses);
    // Raised under the same lock as the swap, so watch() cannot see the new buses with the old
    // number.
    ++generation_;
    status = service_status(buses_);
  }
  notifier_.ready(status);
}

void ServiceMonitor::stopping() {
  stop_.request_stop();
  // Joining first means no ping or status from the thread can follow the stopping message, which
  // goes out once however often this is called.
  if (thread_.joinable()) thread_.join();
  if (stopping_sent_ || !notifier_.active()) return;
  stopping_sent_ = true;
  notifier_.stopping();
}

void ServiceMonitor::watch() {
  using Clock = BusProgress::Clock;
  // The lock covers copying the list and its generation together; progress then works on its own
  // copy.
  MutexLock lock(mutex_);
  std::uint64_t generation = generation_;
  BusProgress progress(buses_, rounds_, Clock::now());
  lock.unlock();
  // systemd's advice: ping at half the timeout, so one late wake-up is no restart.
  const auto ping_every =
      notifier_.watchdog_timeout()
          ? std::chrono::duration_cast<Clock::duration>(*notifier_.watchdog_timeout() / 2)
          : Clock::duration(kStatusInterval);
  // The shorter of the two periods drives the loop: a watchdog timeout of 30 s asks for a ping
  // every 15 s.
  const auto tick = std::min<Clock::duration>(ping_every, kStatusInterval);
  auto next_status = Clock::now() + kStatusInterval;
  bool was_stalled = false;
  notifier_.watchdog_ping();
  while (stop_.wait_for(tick)) {
    const auto now = Clock::now();
    std::vector<std::string> stuck;
    std::string status;
    lock.lock();
    // A reload brought other buses: each starts with a fresh span.
    if (generation != generation_) {
      generation = generation_;
      // Replaced before stalled() reads any counter, so device pointers from before the reload are
      // no longer followed.
      progress = BusProgress(buses_, rounds_, now);
    }
    stuck = progress.stalled(now);
    // Left empty while a bus is stuck, so the routine line does not overwrite the stall message.
    if (stuck.empty() && now >= next_status) status = service_status(buses_);
    lock.unlock();
    if (stuck.empty()) {
      notifier_.watchdog_ping();
      // Logged only when the state changes, whereas the ping goes out on every good tick.
      if (was_stalled) log(LogLevel::info, "watchdog: every bus makes rounds again");
    } else if (!was_stalled) {
      std::string text =
          "watchdog: stuck bus, withholding the watchdog ping so that systemd "
          "restarts smd-host: ";
      for (std::size_t i = 0; i < stuck.size(); ++i) text += (i ? "; " : "") + stuck[i];
      log(LogLevel::error, text);
      notifier_.status(text);
    }
    was_stalled = !stuck.empty();
    if (!status.empty()) {
      notifier_.status(status);
      next_status = now + kStatusInterval;
    }
  }
}

}  // namespace smd::service
