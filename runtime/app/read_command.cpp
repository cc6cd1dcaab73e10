// `smd-host read`: one holding-register read from a slave, without a plug-in,
// printed as a table, for looking at a device while wiring it up.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/errors.h"
#include "poll/modbus_link.h"

namespace smd_runtime {

namespace {

// A read request carries at most 125 registers (Modbus application protocol,
// function 0x03); libmodbus names the same limit.
constexpr int kMaxReadRegisters = 125;
constexpr int kLastAddress = 0xFFFF;

struct ReadOptions {
  std::string port;
  int baud = 9600;
  std::string parity = "N";
  int data_bits = 8;
  int stop_bits = 1;
  std::string tcp;
  std::string rtu_over_tcp;
  int slave = 1;
  std::string address;
  int count = 1;
  int timeout_ms = 1000;
  int retries = 0;
};

// Decimal, or hexadecimal after 0x: register addresses are written either way.
int parse_address(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.size() > 6 ||
      digits.find_first_not_of(allowed) != std::string::npos) {
    throw ConfigError("--address " + text + ": expected a register address, decimal or 0x hex");
  }
  const long value = std::stol(digits, nullptr, hex ? 16 : 10);
  if (value > kLastAddress) {
    throw ConfigError("--address " + text + ": register addresses end at 0xFFFF");
  }
  return static_cast<int>(value);
}

struct TcpPeer {
  std::string host;
  int port = 0;
};

TcpPeer parse_tcp(const std::string& text, const std::string& option) {
  const auto colon = text.rfind(':');
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (colon == 0 || colon == std::string::npos || !digits || std::stoi(port) < 1 ||
      std::stoi(port) > 65535) {
    throw ConfigError(option + " " + text + ": expected HOST:PORT with a port of 1..65535");
  }
  return {text.substr(0, colon), std::stoi(port)};
}

std::unique_ptr<ModbusLink> open_link(const ReadOptions& options) {
  if (int(!options.port.empty()) + int(!options.tcp.empty()) + int(!options.rtu_over_tcp.empty()) !=
      1) {
    throw ConfigError(
        "give exactly one of --port DEV, --tcp HOST:PORT or --rtu-over-tcp HOST:PORT");
  }
  if (!options.tcp.empty()) {
    const TcpPeer peer = parse_tcp(options.tcp, "--tcp");
    return ModbusLink::tcp(peer.host, peer.port, 0);
  }
  if (!options.rtu_over_tcp.empty()) {
    const TcpPeer peer = parse_tcp(options.rtu_over_tcp, "--rtu-over-tcp");
    return ModbusLink::rtu_over_tcp(peer.host, peer.port, 0);
  }
  SerialLine line;
  line.port = options.port;
  line.baud = options.baud;
  line.parity = options.parity[0];
  line.data_bits = options.data_bits;
  line.stop_bits = options.stop_bits;
  return ModbusLink::rtu(line, 0);
}

void print_table(int start, const std::vector<std::uint16_t>& registers) {
  std::printf("%-8s %-6s %8s %8s\n", "address", "hex", "unsigned", "signed");
  for (std::size_t i = 0; i < registers.size(); ++i) {
    const std::uint16_t value = registers[i];
    std::printf("0x%04X   0x%04X %8u %8d\n", static_cast<unsigned>(start + i), value, value,
                static_cast<int>(static_cast<std::int16_t>(value)));
  }
  std::fflush(stdout);
}

int read_registers(const ReadOptions& options) {
  const int start = parse_address(options.address);
  if (start + options.count - 1 > kLastAddress) {
    throw ConfigError("--address " + options.address + " --count " + std::to_string(options.count) +
                      ": the read runs past 0xFFFF");
  }
  std::unique_ptr<ModbusLink> link = open_link(options);
  try {
    link->connect();
  } catch (const TransportError& e) {
    std::cerr << "smd-host read: " << e.what() << std::endl;
    return 1;
  }
  std::vector<std::uint16_t> registers(static_cast<std::size_t>(options.count));
  const RequestPolicy policy{options.slave, options.timeout_ms, options.retries, 0};
  const ReadResult result =
      link->read_holding_registers(policy, start, options.count, registers.data());
  link->close();
  if (!result.ok()) {
    char where[16];
    std::snprintf(where, sizeof where, "0x%04X", static_cast<unsigned>(start));
    std::cerr << "smd-host read: " << link->where() << ", slave " << options.slave << ": read of "
              << options.count << " registers at " << where << " failed after " << result.attempts
              << (result.attempts == 1 ? " attempt: " : " attempts: ")
              << modbus_error_text(result.error) << std::endl;
    return 1;
  }
  registers.resize(static_cast<std::size_t>(result.count));
  print_table(start, registers);
  return 0;
}

}  // namespace

void add_read_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<ReadOptions>();
  CLI::App* read = app.add_subcommand(
      "read",
      "Read holding registers from one slave, without a plug-in, and print them as a table");
  read->footer(
      "Exit status: 0 the registers were read; 1 no valid answer (none in time, an exception, a "
      "CRC error, the line not opened); 2 bad arguments.");
  CLI::Option* port =
      read->add_option("--port", options->port, "Serial port of the line (Modbus RTU)")
          ->type_name("DEV");
  CLI::Option* tcp =
      read->add_option("--tcp", options->tcp, "Modbus TCP peer")->type_name("HOST:PORT");
  CLI::Option* rtu_over_tcp =
      read->add_option("--rtu-over-tcp", options->rtu_over_tcp,
                       "Modbus RTU frames over TCP: a serial device server or an RTU gateway")
          ->type_name("HOST:PORT");
  port->excludes(tcp);
  port->excludes(rtu_over_tcp);
  tcp->excludes(rtu_over_tcp);
  read->add_option("--baud", options->baud, "Line speed (RTU)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str()
      ->needs(port);
  read->add_option("--parity", options->parity, "Parity (RTU): N, E or O")
      ->check(CLI::IsMember({"N", "E", "O"}))
      ->capture_default_str()
      ->needs(port);
  read->add_option("--data-bits", options->data_bits, "Data bits (RTU)")
      ->check(CLI::Range(5, 8))
      ->capture_default_str()
      ->needs(port);
  read->add_option("--stop-bits", options->stop_bits, "Stop bits (RTU)")
      ->check(CLI::Range(1, 2))
      ->capture_default_str()
      ->needs(port);
  read->add_option("--slave", options->slave, "Slave address (0..247; TCP gateways up to 255)")
      ->check(CLI::Range(0, 255))
      ->required()
      ->type_name("N");
  read->add_option("--address", options->address, "First register, decimal or 0x hex")
      ->required()
      ->type_name("A");
  read->add_option("--count", options->count, "Number of registers, 1..125")
      ->check(CLI::Range(1, kMaxReadRegisters))
      ->required()
      ->type_name("C");
  read->add_option("--timeout-ms", options->timeout_ms, "How long to wait for the answer")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  read->add_option("--retries", options->retries, "Asks again after a timeout or a CRC error")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  read->callback([options, &exit_status] {
    try {
      if (options->slave > 247 && options->tcp.empty()) {
        throw ConfigError("--slave " + std::to_string(options->slave) +
                          ": serial slave addresses end at 247");
      }
      exit_status = read_registers(*options);
    } catch (const ConfigError& e) {
      std::cerr << "smd-host read: " << e.what() << std::endl;
      exit_status = 2;
    } catch (const TransportError& e) {
      std::cerr << "smd-host read: " << e.what() << std::endl;
      exit_status = 2;
    }
  });
}

}  // namespace smd_runtime
