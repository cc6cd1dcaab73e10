// `smd-host read`: register reads from a slave, without a plug-in, printed as
// a table, for looking at a device while wiring it up: holding or input
// registers, as 16-bit words or as 32-bit values, once or every interval
// until stopped, from one slave or from each of a range (who answers).
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/errors.h"
#include "base/host_port.h"
#include "base/log.h"
#include "poll/modbus_link.h"

namespace smd_runtime {

namespace {

// A read request carries at most 125 registers (Modbus application protocol,
// functions 0x03 and 0x04); libmodbus names the same limit.
constexpr int kMaxReadRegisters = 125;
// The last protocol address, and also the bound for the end of a read: read_registers holds start
// + count - 1 to it.
constexpr int kLastAddress = 0xFFFF;
constexpr int kLastSerialSlave = 247;
constexpr int kLastTcpUnit = 255;

// CLI11 writes the parsed options into these fields. Their ranges are enforced by the checks in
// add_read_command, not here, and an empty string stands for an option that was not given.
struct ReadOptions {
  std::string port;
  int baud = 9600;
  std::string parity = "N";
  int data_bits = 8;
  int stop_bits = 1;
  std::string tcp;
  std::string rtu_over_tcp;
  std::string slave;
  std::string address;
  int count = 1;
  int timeout_ms = 1000;
  int retries = 0;
  bool input = false;
  std::string type;  // "" : the 16-bit table
  std::string word_order = "high-first";
  int interval_ms = 0;
  bool one_based = false;
};

// Decimal, or hexadecimal after 0x: register addresses are written either way.
long parse_number(const std::string& text, const std::string& option) {
  // A bare "0x" is too short to count as hex, so it is tested as decimal and refused for its x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Six digits at most keep stol far from overflow (999999 or 0xFFFFFF); parse_address applies the
  // real range. A sign or a space fails the character test, so the result is never negative.
  if (digits.empty() || digits.size() > 6 ||
      digits.find_first_not_of(allowed) != std::string::npos) {
    throw ConfigError(option + " " + text + ": expected a register address, decimal or 0x hex");
  }
  return std::stol(digits, nullptr, hex ? 16 : 10);
}

// The protocol address (0-based, as on the wire) of what the user wrote: the
// address itself, or with --one-based a register number counted from 1.
int parse_address(const std::string& text, bool one_based) {
  const long value = parse_number(text, "--address");
  if (one_based) {
    if (value < 1 || value > kLastAddress + 1) {
      throw ConfigError("--address " + text + ": register numbers (--one-based) run 1..65536");
    }
    // Register number 1 becomes address 0, and 65536 becomes 0xFFFF.
    return static_cast<int>(value - 1);
  }
  if (value > kLastAddress) {
    throw ConfigError("--address " + text + ": register addresses end at 0xFFFF");
  }
  return static_cast<int>(value);
}

// Both ends are included. "5-5" is accepted but is no scan: it reads slave 5 and prints its
// registers as "5" would.
struct SlaveRange {
  int first = 1;
  int last = 1;
  bool scan() const { return first != last; }
};

int parse_slave_id(const std::string& text, const std::string& given, int last) {
  // The length is tested before stoi runs, so stoi sees at most 999 and cannot throw.
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(text) > last) {
    throw ConfigError("--slave " + given + ": expected a slave address 0.." + std::to_string(last) +
                      (last == kLastSerialSlave ? " (serial slave addresses end at 247)" : "") +
                      ", or a range such as 1-247 to list the slaves that answer");
  }
  return std::stoi(text);
}

// "N", or "A-B" for a scan.
SlaveRange parse_slaves(const std::string& text, bool serial_addresses) {
  const int last = serial_addresses ? kLastSerialSlave : kLastTcpUnit;
  // The first dash splits the text, and parse_slave_id refuses what is left over: "-5" has an
  // empty first part, "1-" an empty last one, and "1-2-3" leaves "2-3", which is not all digits.
  const auto dash = text.find('-');
  SlaveRange range;
  range.first = parse_slave_id(text.substr(0, dash), text, last);
  range.last =
      dash == std::string::npos ? range.first : parse_slave_id(text.substr(dash + 1), text, last);
  if (range.last < range.first) {
    throw ConfigError("--slave " + text + ": the range runs backwards");
  }
  return range;
}

struct TcpPeer {
  std::string host;
  int port = 0;
};

TcpPeer parse_tcp(const std::string& text, const std::string& option) {
  const std::optional<HostPort> given = split_host_port(text);
  if (!given || !given->has_colon || given->host.empty() || given->port < 1) {
    throw ConfigError(option + " " + text + ": expected HOST:PORT with a port of 1..65535");
  }
  return {given->host, given->port};
}

// Builds the link for the one transport given, leaving connect to read_registers. Throws
// ConfigError when the choice of transport or its HOST:PORT is wrong.
std::unique_ptr<ModbusLink> open_link(const ReadOptions& options) {
  // The excludes in add_read_command already turn down two transports together, but none of the
  // three is required there, so giving none is caught here.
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
  // The IsMember check admits just N, E and O, so there is a first character to take.
  line.parity = options.parity[0];
  line.data_bits = options.data_bits;
  line.stop_bits = options.stop_bits;
  return ModbusLink::rtu(line, 0);
}

// How the registers read are shown: the 16-bit table, or one 32-bit (or
// 16-bit) value type.
struct Layout {
  std::string type;     // "", "u16", "i16", "u32", "i32", "float32"
  bool low_word_first;  // 32-bit values: the low word at the lower address
  int shown_offset;     // added to protocol addresses when printed (--one-based)

  // The untyped table counts as one word per value, so it accepts odd counts.
  int words() const { return type == "u32" || type == "i32" || type == "float32" ? 2 : 1; }
};

// Takes a protocol address and prints it the way the user counts: address 0 is "1" with
// --one-based and "0x0000" without.
std::string address_text(int address, const Layout& layout) {
  char text[16];
  if (layout.shown_offset != 0) {
    std::snprintf(text, sizeof text, "%d", address + layout.shown_offset);
  } else {
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
  }
  return text;
}

// start is the protocol address of registers[0]. The caller trims the vector to what was read, as
// its whole length is printed.
void print_table(int start, const std::vector<std::uint16_t>& registers, const Layout& layout) {
  if (layout.type.empty()) {
    std::printf("%-8s %-6s %8s %8s\n", "address", "hex", "unsigned", "signed");
    for (std::size_t i = 0; i < registers.size(); ++i) {
      const std::uint16_t value = registers[i];
      // The same 16 bits are shown both ways: 0xFFFE prints as 65534 and as -2.
      std::printf("%-8s 0x%04X %8u %8d\n",
                  address_text(start + static_cast<int>(i), layout).c_str(), value, value,
                  static_cast<int>(static_cast<std::int16_t>(value)));
    }
    // Standard output to a pipe or file is buffered in blocks; without the flush, a reader
    // following --interval would get the tables late and in lumps.
    std::fflush(stdout);
    return;
  }
  std::printf("%-8s %-10s %s\n", "address", "hex", layout.type.c_str());
  const std::size_t words = static_cast<std::size_t>(layout.words());
  // The bound is on the whole value, so registers[i + 1] below stays inside the vector, and a lone
  // last register is left out if fewer came back than asked for.
  for (std::size_t i = 0; i + words <= registers.size(); i += words) {
    const std::string where = address_text(start + static_cast<int>(i), layout);
    if (words == 1) {
      const std::uint16_t value = registers[i];
      if (layout.type == "u16") {
        std::printf("%-8s 0x%04X     %u\n", where.c_str(), value, value);
      } else {
        std::printf("%-8s 0x%04X     %d\n", where.c_str(), value,
                    static_cast<int>(static_cast<std::int16_t>(value)));
      }
      continue;
    }
    // Registers 0x0000, 0x3F80 read low-first give high 0x3F80 and low 0x0000, so bits is
    // 0x3F800000, which is 1 as a float32; read high-first they give 0x00003F80.
    const std::uint32_t high = layout.low_word_first ? registers[i + 1] : registers[i];
    const std::uint32_t low = layout.low_word_first ? registers[i] : registers[i + 1];
    const std::uint32_t bits = high << 16 | low;
    if (layout.type == "u32") {
      std::printf("%-8s 0x%08" PRIX32 " %" PRIu32 "\n", where.c_str(), bits, bits);
    } else if (layout.type == "i32") {
      std::printf("%-8s 0x%08" PRIX32 " %" PRId32 "\n", where.c_str(), bits,
                  static_cast<std::int32_t>(bits));
    } else {
      float value = 0;
      // Copying the bytes keeps the bit pattern, where a cast would convert the number and a
      // pointer cast would break the aliasing rules. Nine significant digits are enough to tell
      // any two floats apart.
      std::memcpy(&value, &bits, sizeof value);
      std::printf("%-8s 0x%08" PRIX32 " %.9g\n", where.c_str(), bits, static_cast<double>(value));
    }
  }
  std::fflush(stdout);
}

// SIGINT and SIGTERM blocked while reads repeat, taken between them.
class StopSignals {
 public:
  // sigtimedwait needs its signals blocked. A stop signal that comes during a read then stays
  // pending, so the read and its table are finished before wait_for takes it.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  // Puts back the mask found at the start instead of unblocking both signals, so one that the
  // caller had blocked stays blocked.
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits `ms`; true when a stop signal came meanwhile (or before).
  bool wait_for(int ms) const {
    // tv_nsec must stay below one second, hence the split: 2500 ms becomes 2 s and 500000000 ns.
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (true) {
      const int signal = sigtimedwait(&set_, nullptr, &left);
      if (signal > 0) return true;
      // EAGAIN is how sigtimedwait reports that the time ran out with no signal.
      if (errno == EAGAIN) return false;
      // EINTR: another signal; the wait starts again, a little long at worst.
    }
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

// What to read and from whom, in protocol addresses. The slave sits inside policy, which is why
// scan takes its job by value and rewrites that field for each slave.
struct ReadJob {
  RegisterTable table;
  int start;
  int count;
  RequestPolicy policy;
};

// One read from the job's slave: true when it was answered; its failure on
// standard error.
bool read_once(ModbusLink& link, const ReadJob& job, const Layout& layout) {
  // The link writes through the bare pointer, so the buffer must hold count registers before the
  // call.
  std::vector<std::uint16_t> registers(static_cast<std::size_t>(job.count));
  const ReadResult result =
      link.read_registers(job.table, job.policy, job.start, job.count, registers.data());
  if (!result.ok()) {
    log(LogLevel::error,
        "smd-host read: " + link.where() + ", slave " + std::to_string(job.policy.slave) +
            ": read of " + std::to_string(job.count) + " registers at " +
            address_text(job.start, layout) + " failed after " + std::to_string(result.attempts) +
            (result.attempts == 1 ? " attempt: " : " attempts: ") +
            modbus_error_with_hint(result.error, link.rtu_framing(), "--slave"));
    return false;
  }
  // Cut to the number the link reports, so registers that were not filled are not printed as
  // zeros.
  registers.resize(static_cast<std::size_t>(result.count));
  print_table(job.start, registers, layout);
  return true;
}

// Each slave of the range, once: who answers (an exception is an answer,
// but a gateway's "no device at this unit id" is not).
int scan(ModbusLink& link, ReadJob job, const SlaveRange& range) {
  // The values read here are thrown away; what counts is whether an answer came.
  std::vector<std::uint16_t> registers(static_cast<std::size_t>(job.count));
  int answered = 0;
  for (int slave = range.first; slave <= range.last; ++slave) {
    job.policy.slave = slave;
    if (!link.connected()) link.connect();
    const ReadResult result =
        link.read_registers(job.table, job.policy, job.start, job.count, registers.data());
    // On success the cause is a filler that is never looked at, since the result.ok() branch comes
    // first.
    const FailureCause cause = result.ok() ? FailureCause::timeout : failure_cause_of(result.error);
    const bool absent = is_gateway_without_device(result.error);
    if (result.ok()) {
      std::printf("slave %d: answered\n", slave);
    } else if (cause == FailureCause::exception && !absent) {
      std::printf("slave %d: answered with an exception: %s\n", slave,
                  modbus_error_text(result.error).c_str());
    } else {
      // Timeouts, damaged frames and the gateway's "no device" all end here without a line, so a
      // scan of 1-247 lists just the slaves found; the total printed at the end still covers the
      // silent ones.
      continue;
    }
    std::fflush(stdout);
    ++answered;
  }
  std::printf("scan: %d of %d slaves answered\n", answered, range.last - range.first + 1);
  std::fflush(stdout);
  return answered > 0 ? kExitDone : kExitFailed;
}

// Settles address, count, type and slave before a link is built, so a mistake in them is refused
// without touching the line. Then does one of three things: a scan, a single read, or reads
// repeated until a stop signal.
int read_registers(const ReadOptions& options) {
  const int start = parse_address(options.address, options.one_based);
  // The last register counts, not the one after it: 0xFFF0 with count 16 ends at 0xFFFF and
  // passes, count 17 is refused.
  if (start + options.count - 1 > kLastAddress) {
    throw ConfigError("--address " + options.address + " --count " + std::to_string(options.count) +
                      ": the read runs past 0xFFFF");
  }
  const Layout layout{options.type, options.word_order == "low-first", options.one_based ? 1 : 0};
  // With one-word layouts the remainder is always 0, so this concerns the 32-bit types alone:
  // float32 with count 3 is refused.
  if (options.count % layout.words() != 0) {
    throw ConfigError("--type " + options.type + " --count " + std::to_string(options.count) +
                      ": a " + options.type + " value takes two registers; give an even count");
  }
  // RTU over TCP counts as serial here, because a serial line's addresses lie behind it; --tcp
  // alone allows units up to 255.
  const SlaveRange slaves = parse_slaves(options.slave, options.tcp.empty());
  std::unique_ptr<ModbusLink> link = open_link(options);
  // This try covers connect alone: a peer or port that cannot be opened gives kExitFailed, while a
  // TransportError that leaves this function reaches the callback, which gives kExitRefused.
  try {
    link->connect();
  } catch (const TransportError& e) {
    log(LogLevel::error, std::string("smd-host read: ") + e.what());
    return kExitFailed;
  }
  ReadJob job{options.input ? RegisterTable::input : RegisterTable::holding, start, options.count,
              RequestPolicy{slaves.first, options.timeout_ms, options.retries, 0}};
  // Tested before the interval, so a range is scanned once even with --interval, and --type has no
  // effect on what it prints.
  if (slaves.scan()) return scan(*link, job, slaves);
  // 0 means --interval was not given, as its check starts at 1.
  if (options.interval_ms <= 0) {
    const bool ok = read_once(*link, job, layout);
    link->close();
    return ok ? kExitDone : kExitFailed;
  }
  // Until SIGINT or SIGTERM: a table per read, a blank line between them.
  const StopSignals stop;
  bool any_answered = false;
  for (bool first = true;; first = false) {
    if (!first) std::printf("\n");
    // The link is tried again on every turn. A failed connect is logged and the loop goes on to
    // the wait, so a device that is unplugged for a while does not end the run.
    if (!link->connected()) {
      try {
        link->connect();
      } catch (const TransportError& e) {
        log(LogLevel::error, std::string("smd-host read: ") + e.what());
      }
    }
    // read_once stands on the left of the || on purpose: the other way round, the first success
    // would short-circuit every later read.
    if (link->connected()) any_answered = read_once(*link, job, layout) || any_answered;
    // The wait starts after the read, so the period is the sum of both: 1000 ms with a read of 200
    // ms gives a table every 1200 ms.
    if (stop.wait_for(options.interval_ms)) break;
  }
  link->close();
  // One answered read is enough for success, even if later ones failed.
  return any_answered ? kExitDone : kExitFailed;
}

}  // namespace

void add_read_command(CLI::App& app, int& exit_status) {
  // CLI11 keeps references to these fields and fills them during parse, after this function has
  // returned; the copy of the pointer in the callback keeps them alive until then.
  auto options = std::make_shared<ReadOptions>();
  CLI::App* read = app.add_subcommand(
      "read",
      "Read holding or input registers from a slave, without a plug-in, and print them as a "
      "table");
  read->footer(
      "Addresses are the 0-based protocol addresses sent on the wire (register 40001 of a "
      "device manual is address 0 of the holding registers); --one-based takes register numbers "
      "counted from 1 instead.\n"
      "Exit status: 0 the registers were read (with --interval: at least once; a scan: at least "
      "one slave answered); 1 no valid answer (none in time, an exception, a CRC error, the line "
      "not opened); 2 bad arguments.");
  CLI::Option* port =
      read->add_option("--port", options->port, "Serial port of the line (Modbus RTU)")
          ->type_name("DEV");
  CLI::Option* tcp =
      read->add_option("--tcp", options->tcp, "Modbus TCP peer")->type_name("HOST:PORT");
  CLI::Option* rtu_over_tcp =
      read->add_option("--rtu-over-tcp", options->rtu_over_tcp,
                       "Modbus RTU frames over TCP: a serial device server or an RTU gateway")
          ->type_name("HOST:PORT");
  // Three calls cover all three pairs, since CLI11 applies an exclusion in both directions.
  port->excludes(tcp);
  port->excludes(rtu_over_tcp);
  tcp->excludes(rtu_over_tcp);
  // needs(port) refuses a line setting given without --port instead of ignoring it; a default left
  // alone does not count as given.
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
  read->add_option("--slave", options->slave,
                   "Slave address (0..247; TCP gateways up to 255), or a range such as 1-247: "
                   "each is asked once and those that answer are listed")
      ->required()
      ->type_name("N|A-B");
  read->add_option("--address", options->address,
                   "First register: its 0-based protocol address, decimal or 0x hex")
      ->required()
      ->type_name("A");
  read->add_option("--count", options->count, "Number of registers, 1..125")
      ->check(CLI::Range(1, kMaxReadRegisters))
      ->required()
      ->type_name("C");
  read->add_flag("--input", options->input,
                 "Read input registers (function 0x04) instead of holding registers (0x03)");
  read->add_option("--type", options->type,
                   "Show the registers as values of one type: u16, i16, or (two registers each) "
                   "u32, i32, float32")
      ->check(CLI::IsMember({"u16", "i16", "u32", "i32", "float32"}))
      ->type_name("TYPE");
  read->add_option("--word-order", options->word_order,
                   "Of 32-bit values: high-first (the high word at the lower address) or "
                   "low-first")
      ->check(CLI::IsMember({"high-first", "low-first"}))
      ->capture_default_str();
  read->add_flag("--one-based", options->one_based,
                 "Take --address as a register number counted from 1 (address = number - 1), "
                 "and print addresses so");
  // The lower bound of 1 keeps 0 free to mean a single read.
  read->add_option("--interval", options->interval_ms,
                   "Read again every MS milliseconds until SIGINT or SIGTERM")
      ->check(CLI::Range(1, 86400000))
      ->type_name("MS");
  read->add_option("--timeout-ms", options->timeout_ms, "How long to wait for the answer")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  read->add_option("--retries", options->retries, "Asks again after a timeout or a CRC error")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  // Runs inside app.parse, so exit_status is set by the time main returns it, and the variable
  // must outlive the app. Exceptions other than the two caught here go on to the handlers in main.
  read->callback([options, &exit_status] {
    try {
      exit_status = read_registers(*options);
    } catch (const ConfigError& e) {
      log(LogLevel::error, std::string("smd-host read: ") + e.what());
      exit_status = kExitRefused;
    } catch (const TransportError& e) {
      log(LogLevel::error, std::string("smd-host read: ") + e.what());
      exit_status = kExitRefused;
    }
  });
}

}  // namespace smd_runtime
