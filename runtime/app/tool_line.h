#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/app_namespace.h"
#include "poll/modbus_link.h"

// What `read` and `write` share: the line a bench tool talks on (a serial
// port, a Modbus TCP peer, or RTU frames over TCP), its options, and the
// addresses they take.
namespace smd::app {

// Modbus TCP's registered port (Modbus messaging on TCP/IP, section 4.1).
constexpr int kModbusTcpPort = 502;
constexpr int kLastAddress = 0xFFFF;
constexpr int kLastSerialSlave = 247;
constexpr int kLastTcpUnit = 255;

struct ToolLine {
  std::string port;
  int baud = 9600;
  std::string parity = "N";
  int data_bits = 8;
  int stop_bits = 1;
  std::string tcp;
  std::string rtu_over_tcp;
  int timeout_ms = 1000;
  int retries = 0;
  bool trace = false;

  // Slave addresses of a serial line (and of RTU frames over TCP) end at 247.
  bool serial_addresses() const { return tcp.empty(); }
};

// The options of the line on `command`; the --timeout-ms option, so that
// a command can tell whether it was given.
CLI::Option* add_line_options(CLI::App& command, ToolLine& line);

// The link the options name, not yet connected; ConfigError for options
// that name none, or a line that cannot be.
std::unique_ptr<ModbusLink> make_tool_link(const ToolLine& line);

// The tool's results go to standard output: one that is closed or not open
// for writing would lose them while the exit status said the read or write
// was done, so it is refused (ConfigError) before the line is touched.
void require_standard_output();

// Opens the link as ModbusLink::connect does; with `trace`, what libmodbus
// says meanwhile goes to standard error.
void tool_connect(ModbusLink& link, bool trace);

// One request on the link; with `trace`, libmodbus's frame trace (which it
// prints on standard output) goes to standard error meanwhile, so that
// standard output carries the tables alone.
ReadResult tool_exchange(ModbusLink& link, bool trace, const RequestPolicy& policy,
                         const std::function<int(modbus_t*)>& request);

// Decimal, or hexadecimal after 0x; ConfigError naming `option` otherwise.
long parse_number(const std::string& text, const std::string& option);

// The protocol address (0-based, as on the wire) of what the user wrote: the
// address itself, or with `one_based` a register number counted from 1.
int parse_address(const std::string& text, bool one_based);

struct SlaveRange {
  int first = 1;
  int last = 1;
  bool scan() const { return first != last; }
};

// "N", or "A-B" for a scan.
SlaveRange parse_slaves(const std::string& text, bool serial_addresses);

}  // namespace smd::app
