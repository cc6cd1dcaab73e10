#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "service/service_namespace.h"

// What systemd learns about a running `smd-host run` through its notify
// socket (sd_notify): ready, a one-line status, stopping, and the watchdog's
// keep-alive pings. Started by anything else (no NOTIFY_SOCKET in the
// environment), every call does nothing.
namespace smd::service {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC (WATCHDOG_PID, when set, must be
  // this process) once.
  ServiceNotifier();

  bool active() const { return active_; }
  // How often systemd expects a ping; nullopt when no watchdog is set.
  std::optional<std::chrono::microseconds> watchdog_timeout() const { return watchdog_; }

  void ready(const std::string& status);
  void status(const std::string& status);
  void stopping();
  void reloading();
  void watchdog_ping();

 private:
  void send(const std::string& message);

  bool active_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace smd::service
