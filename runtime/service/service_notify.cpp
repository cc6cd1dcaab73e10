#include "service/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace smd::service {
namespace {

// A status line is one line: systemd shows it in `systemctl status`.
std::string one_line(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(usec);
  }
}

void ServiceNotifier::ready(const std::string& status) {
  send("READY=1\nSTATUS=" + one_line(status));
}

void ServiceNotifier::status(const std::string& status) { send("STATUS=" + one_line(status)); }

void ServiceNotifier::stopping() { send("STOPPING=1\nSTATUS=stopping"); }

// systemd (253 and later) matches a reload's end by the monotonic clock.
void ServiceNotifier::reloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=reloading the config");
}

void ServiceNotifier::watchdog_ping() {
  if (watchdog_) send("WATCHDOG=1");
}

void ServiceNotifier::send(const std::string& message) {
  if (!active_) return;
  const int result = sd_notify(0, message.c_str());
  if (result < 0) {
    log_once(LogLevel::warn, "sd_notify",
             std::string("systemd notify socket (NOTIFY_SOCKET): cannot send: ") +
                 std::strerror(-result) + "; systemd may take the service for not started or hung");
  }
}

}  // namespace smd::service
