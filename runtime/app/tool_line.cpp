/*
 * Turns a bench command's options into a Modbus link and checked numbers, and runs calls on that
 * link with libmodbus's trace kept off standard output. add_line_options binds the options to a
 * ToolLine, which must stay in place until parsing is done. make_tool_link then builds an
 * unconnected link from it, for tool_connect and tool_exchange to work on. Text that does not
 * parse as a peer, number, address or slave ends in a ConfigError that quotes the option and what
 * was typed.
 */
#include "app/tool_line.h"

#include <algorithm>
#include <optional>

#include "base/errors.h"
#include "base/host_port.h"
#include "config/serial_speed.h"
#include "output/output_file.h"

namespace smd::app {

namespace {

struct TcpPeer {
  std::string host;
  int port = 0;
};

// HOST:PORT, [IPV6]:PORT, or with `default_port` HOST or [IPV6] alone.
TcpPeer parse_peer(const std::string& text, const std::string& option, int default_port) {
  // A default_port of 0 means that the port is mandatory, so the forms listed in the error follow
  // the same condition as the checks below.
  const std::string forms =
      default_port != 0 ? "HOST, HOST:PORT, [IPV6] or [IPV6]:PORT" : "HOST:PORT or [IPV6]:PORT";
  // With a default of 502, "[::1]" gives host "::1" and port 502. The brackets only delimit the
  // address and are taken off.
  if (default_port != 0 && text.size() > 2 && text.front() == '[' && text.back() == ']') {
    return {text.substr(1, text.size() - 2), default_port};
  }
  const auto colons = std::count(text.begin(), text.end(), ':');
  // Without brackets the last group of an IPv6 address cannot be told from a port: "fe80::1:502"
  // could be read either way. It is refused with the bracketed spelling instead of guessed at.
  if (text.find('[') == std::string::npos && colons > 1) {
    throw ConfigError(option + " " + text + ": write an IPv6 address in brackets, as [" + text +
                      "]" + (default_port != 0 ? " or [" + text + "]:PORT" : ":PORT"));
  }
  // "plc1" with a default of 502 becomes plc1 port 502. With no default it falls through and is
  // refused below for its missing colon.
  if (default_port != 0 && colons == 0 && !text.empty()) return {text, default_port};
  const std::optional<HostPort> given = split_host_port(text);
  if (!given || !given->has_colon || given->host.empty() || given->port < 1) {
    throw ConfigError(option + " " + text + ": expected " + forms + " with a port of 1..65535");
  }
  return {given->host, given->port};
}

// The speeds libmodbus maps to termios constants (config/serial_speed.h);
// it opens any other at 9600 without a word.
int checked_line_speed(int baud) {
  if (!is_supported_baud(baud)) {
    throw ConfigError("--baud " + std::to_string(baud) +
                      ": not a line speed a serial port takes; give one of " +
                      supported_bauds_text());
  }
  return baud;
}

}  // namespace

CLI::Option* add_line_options(CLI::App& command, ToolLine& line) {
  CLI::Option* port =
      command.add_option("-p,--port", line.port, "Serial port of the line (Modbus RTU)")
          ->type_name("DEV");
  CLI::Option* tcp =
      command.add_option("--tcp", line.tcp, "Modbus TCP peer; the port is 502 unless given")
          ->type_name("HOST[:PORT]");
  CLI::Option* rtu_over_tcp =
      command
          .add_option("--rtu-over-tcp", line.rtu_over_tcp,
                      "Modbus RTU frames over TCP: a serial device server or an RTU gateway")
          ->type_name("HOST:PORT");
  // Three pairs cover the three ways to name a line, as excludes() works in both directions.
  // Giving none of them still passes the parser and is caught in make_tool_link.
  port->excludes(tcp);
  port->excludes(rtu_over_tcp);
  tcp->excludes(rtu_over_tcp);
  // The serial settings need --port, which in turn excludes both TCP options, so --baud beside
  // --tcp is a parse error and not a setting silently ignored.
  command.add_option("-b,--baud", line.baud, "Line speed (RTU)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str()
      ->needs(port);
  // The check admits single letters only, which make_tool_link relies on when it takes the first
  // character.
  command.add_option("--parity", line.parity, "Parity (RTU): N, E or O")
      ->check(CLI::IsMember({"N", "E", "O"}))
      ->capture_default_str()
      ->needs(port);
  command.add_option("--data-bits", line.data_bits, "Data bits (RTU)")
      ->check(CLI::Range(5, 8))
      ->capture_default_str()
      ->needs(port);
  command.add_option("--stop-bits", line.stop_bits, "Stop bits (RTU)")
      ->check(CLI::Range(1, 2))
      ->capture_default_str()
      ->needs(port);
  CLI::Option* timeout =
      command.add_option("--timeout-ms", line.timeout_ms, "How long to wait for each answer")
          ->check(CLI::Range(1, 60000))
          ->capture_default_str();
  command.add_option("-r,--retries", line.retries, "Asks again after a timeout or a CRC error")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  command.add_flag("--trace", line.trace,
                   "Print libmodbus's trace of every frame sent and received on standard error");
  return timeout;
}

std::unique_ptr<ModbusLink> make_tool_link(const ToolLine& line) {
  // Counts the non-empty names: none gives 0 and two give 2, both refused. An option given as an
  // empty string counts as not given, which the parser's excludes() would not notice.
  if (int(!line.port.empty()) + int(!line.tcp.empty()) + int(!line.rtu_over_tcp.empty()) != 1) {
    throw ConfigError(
        "give exactly one of --port DEV, --tcp HOST[:PORT] or --rtu-over-tcp HOST:PORT");
  }
  std::unique_ptr<ModbusLink> link;
  if (!line.tcp.empty()) {
    const TcpPeer peer = parse_peer(line.tcp, "--tcp", kModbusTcpPort);
    link = ModbusLink::tcp(peer.host, peer.port, 0);
  } else if (!line.rtu_over_tcp.empty()) {
    // The zero default makes the port mandatory here, whereas --tcp falls back to 502.
    const TcpPeer peer = parse_peer(line.rtu_over_tcp, "--rtu-over-tcp", 0);
    link = ModbusLink::rtu_over_tcp(peer.host, peer.port, 0);
  } else {
    // Only --port is left at this point, because exactly one name is set and the other two are
    // empty.
    SerialLine serial;
    serial.port = line.port;
    serial.baud = checked_line_speed(line.baud);
    serial.parity = line.parity[0];
    serial.data_bits = line.data_bits;
    serial.stop_bits = line.stop_bits;
    link = ModbusLink::rtu(serial, 0);
  }
  // Set before the link is handed out, so that connecting is traced too. This only turns the trace
  // on; sending it to standard error is up to tool_connect and tool_exchange, which need the same
  // flag.
  link->set_frame_trace(line.trace);
  return link;
}

void require_standard_output() {
  // The duplicate only proves the descriptor usable; the tables are printed
  // through stdio.
  duplicate_standard_output("the results");
}

void tool_connect(ModbusLink& link, bool trace) {
  if (!trace) return link.connect();
  // The diversion lasts as long as this scope, so standard output is given back also when
  // connect() throws.
  const StdoutDiversion trace_to_stderr;
  link.connect();
}

ReadResult tool_exchange(ModbusLink& link, bool trace, const RequestPolicy& policy,
                         const std::function<int(modbus_t*)>& request) {
  if (!trace) return link.exchange(policy, request);
  const StdoutDiversion trace_to_stderr;
  // The exchange, with its repeats, is over before the diversion is destroyed, so the whole trace
  // is diverted and tables printed by the caller afterwards reach the real standard output.
  return link.exchange(policy, request);
}

long parse_number(const std::string& text, const std::string& option) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Six digits at most keep stol within range even where long has 32 bits: 0xFFFFFF is 16777215. A
  // sign is not among the allowed characters, so the result is never negative. A bare "0x" is too
  // short to count as hex and fails on its x.
  if (digits.empty() || digits.size() > 6 ||
      digits.find_first_not_of(allowed) != std::string::npos) {
    throw ConfigError(option + " " + text + ": expected a register address, decimal or 0x hex");
  }
  // The base is passed explicitly, so a leading zero does not mean octal: "010" is 10.
  return std::stol(digits, nullptr, hex ? 16 : 10);
}

int parse_address(const std::string& text, bool one_based) {
  const long value = parse_number(text, "--address");
  if (one_based) {
    if (value < 1 || value > kLastAddress + 1) {
      throw ConfigError("--address " + text + ": register numbers (--one-based) run 1..65536");
    }
    // Register number 1 is address 0 and 65536 is address 0xFFFF, hence the upper limit one above
    // kLastAddress.
    return static_cast<int>(value - 1);
  }
  // No lower check is needed, as parse_number gives no negative value.
  if (value > kLastAddress) {
    throw ConfigError("--address " + text + ": register addresses end at 0xFFFF");
  }
  return static_cast<int>(value);
}

namespace {

// `text` is one end of the range and `given` the whole option, so that an error in "1-300" quotes
// what the user typed and not just "300". The limit of three digits keeps stoi from overflowing.
int parse_slave_id(const std::string& text, const std::string& given, int last) {
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(text) > last) {
    throw ConfigError("--slave " + given + ": expected a slave address 0.." + std::to_string(last) +
                      (last == kLastSerialSlave ? " (serial slave addresses end at 247)" : "") +
                      ", or a range such as 1-247 to list the slaves that answer");
  }
  return std::stoi(text);
}

}  // namespace

SlaveRange parse_slaves(const std::string& text, bool serial_addresses) {
  const int last = serial_addresses ? kLastSerialSlave : kLastTcpUnit;
  const auto dash = text.find('-');
  SlaveRange range;
  // Without a dash, substr(0, npos) is the whole text, and first and last come out equal. "-5"
  // fails on its empty first half, and "1-2-3" on "2-3", which is not all digits.
  range.first = parse_slave_id(text.substr(0, dash), text, last);
  range.last =
      dash == std::string::npos ? range.first : parse_slave_id(text.substr(dash + 1), text, last);
  // Equal ends are accepted: "5-5" is the single slave 5, for which scan() is false.
  if (range.last < range.first) {
    throw ConfigError("--slave " + text + ": the range runs backwards");
  }
  return range;
}

}  // namespace smd::app
