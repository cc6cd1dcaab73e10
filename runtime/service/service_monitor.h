#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/stop_source.h"
#include "service/bus_progress.h"
#include "service/service_namespace.h"
#include "service/service_notify.h"

// The run's side of the service manager: READY once polling has started,
// a status line now and then, watchdog pings while every bus makes
// progress, STOPPING at the stop. Outside systemd it starts no thread.
namespace smd::service {

// "polling 3 devices on 2 buses: 2 online, 1 offline (device 8); 120 rounds completed, 4 failed"
std::string service_status(const std::vector<WatchedBus>& buses);

class ServiceMonitor {
 public:
  // How often the status line is sent again.
  static constexpr std::chrono::seconds kStatusInterval{10};

  ServiceMonitor(std::vector<WatchedBus> buses, std::optional<std::uint64_t> rounds);
  ~ServiceMonitor();
  ServiceMonitor(const ServiceMonitor&) = delete;
  ServiceMonitor& operator=(const ServiceMonitor&) = delete;

  // Polling has started and the outputs are open: READY, then the pings.
  void ready();
  // The run is ending: no more pings, STOPPING. Idempotent.
  void stopping();

  // A reload of the config (SIGHUP) begins: systemd shows the service as
  // reloading until reloaded().
  void reloading();
  // The reload is over, applied or refused: `buses` are what is polled from
  // now on. Once this returns the monitor no longer looks at the devices it
  // watched before, so they may go. READY again.
  void reloaded(std::vector<WatchedBus> buses);

 private:
  void watch();

  ServiceNotifier notifier_;
  // Guards buses_ and generation_ against the watch thread.
  Mutex mutex_;
  std::vector<WatchedBus> buses_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // raised by every reload
  std::optional<std::uint64_t> rounds_;
  StopSource stop_;
  bool stopping_sent_ = false;
  std::thread thread_;
};

}  // namespace smd::service
