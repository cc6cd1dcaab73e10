#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "poll/round_stats.h"

typedef struct _modbus modbus_t;

// One Modbus master connection (a serial line or a TCP peer), shared by the
// devices of one bus. Reads are made one at a time by the bus's thread.
namespace smd_runtime {

struct ModbusContextDeleter {
  void operator()(modbus_t* context) const;
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusContextDeleter>;

// How one device's requests are made on the shared line.
struct RequestPolicy {
  int slave = 1;
  int timeout_ms = 500;
  int retries = 1;
  int pause_between_requests_ms = 0;
};

struct ReadResult {
  int count = 0;  // registers delivered; 0 on failure
  int error = 0;  // errno of the last attempt; 0 on success
  int attempts = 0;
  int timeouts = 0;  // attempts that ended in a timeout
  bool ok() const { return error == 0; }
};

class ModbusLink {
 public:
  // A serial line; TransportError when libmodbus refuses the line settings.
  static std::unique_ptr<ModbusLink> rtu(const SerialLine& line, int pause_after_connect_ms);
  static std::unique_ptr<ModbusLink> tcp(const std::string& host, int port,
                                         int pause_after_connect_ms);

  // "serial port /dev/ttyUSB0" or "TCP 127.0.0.1:502", for messages.
  const std::string& where() const { return where_; }

  // Opens the line unless it is open; TransportError naming the port or
  // address and the system error.
  void connect();
  // Any thread may ask (metrics); only the bus thread changes it.
  bool connected() const { return connected_.load(std::memory_order_relaxed); }
  // Successful opens after the first one: how often the line was lost.
  std::uint64_t reopenings() const;
  void close();

  // libmodbus's own trace of every frame sent and received, on standard
  // output (libmodbus writes it there); off by default.
  void set_frame_trace(bool on);

  // Reads `count` holding registers into `registers`. Only timeouts and CRC
  // errors are retried (an exception response is an answer, and asking
  // again gets the same one); stale input is flushed after every error. A
  // failure of the line itself closes it so the next round reopens it.
  ReadResult read_holding_registers(const RequestPolicy& policy, int start, int count,
                                    std::uint16_t* registers);

  // Warnings about line features the port does not support, empty if none.
  const std::string& warnings() const { return warnings_; }

 private:
  ModbusLink(ModbusContext context, std::string where, bool serial, bool rs485, RtsMode rts,
             int pause_after_connect_ms);
  void keep_pause(int pause_ms);

  ModbusContext context_;
  std::string where_;
  bool serial_;
  bool rs485_;
  RtsMode rts_;
  int pause_after_connect_ms_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> opens_{0};
  std::string warnings_;
  std::chrono::steady_clock::time_point last_request_end_{};
};

// libmodbus's text for an errno value, Modbus exception codes included.
std::string modbus_error_text(int error);

// True for the errors worth asking again: no answer, or a garbled one.
bool is_retryable_modbus_error(int error);

// The failure cause a read error stands for.
FailureCause failure_cause_of(int error);

}  // namespace smd_runtime
