// `smd-host read`: reads from a slave, without a plug-in, printed as a table,
// for looking at a device while wiring it up: holding or input registers (as
// 16-bit words or as values of one type), coils or discrete inputs, once or
// every interval until stopped, from one slave or from each of a range (who
// answers, and what).
#include <modbus/modbus.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/register_table.h"
#include "app/tool_line.h"
#include "base/errors.h"
#include "base/log.h"
#include "records/record_time.h"

namespace smd::app {

namespace {

// A scan asks each address once, and on a serial line most of them answer
// nothing: a short wait of its own keeps a scan of 1-247 under a minute
// (a slave answers a short read within a few character times).
constexpr int kScanTimeoutMs = 100;

struct ReadOptions {
  ToolLine line;
  bool timeout_given = false;
  std::string slave;
  std::string address;
  int count = 1;
  bool input = false;
  bool coils = false;
  bool discrete_inputs = false;
  std::string type;  // "" : the 16-bit table
  std::string word_order = "high-first";
  int interval_ms = 0;
  bool one_based = false;

  DataTable table() const {
    if (coils) return DataTable::coils;
    if (discrete_inputs) return DataTable::discrete_inputs;
    return input ? DataTable::input : DataTable::holding;
  }
};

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

struct ReadJob {
  DataTable table;
  int start;
  int count;  // registers or bits on the wire
  RequestPolicy policy;
  bool trace;
  Layout layout;
};

ReadResult read_job(ModbusLink& link, const ReadJob& job, std::vector<std::uint16_t>& values) {
  const ReadResult result = tool_exchange(link, job.trace, job.policy,
                                          read_request(job.table, job.start, job.count, values));
  if (result.ok()) values.resize(static_cast<std::size_t>(result.count));
  return result;
}

// One read from the job's slave: true when it was answered; its failure on
// standard error. With `stamped`, the table is headed by the time of the
// answer.
bool read_once(ModbusLink& link, const ReadJob& job, bool stamped) {
  std::vector<std::uint16_t> values;
  const ReadResult result = read_job(link, job, values);
  if (!result.ok()) {
    log(LogLevel::error, "smd-host read: " + link.where() + ", slave " +
                             std::to_string(job.policy.slave) + ": read of " +
                             std::to_string(job.count) + " " + table_name(job.table) + " at " +
                             address_text(job.start, job.layout) + " failed after " +
                             std::to_string(result.attempts) +
                             (result.attempts == 1 ? " attempt: " : " attempts: ") +
                             modbus_error_with_hint(result.error, link.rtu_framing(), "--slave"));
    return false;
  }
  if (stamped) std::printf("%s\n", clock_text(std::chrono::system_clock::now()).c_str());
  print_values(job.table, job.start, values, job.layout);
  return true;
}

// Each slave of the range, once: who answers, with what it answered (an
// exception is an answer, but a gateway's "no device at this unit id" is
// not).
int scan(ModbusLink& link, ReadJob job, const SlaveRange& range) {
  std::vector<std::uint16_t> values;
  int answered = 0;
  for (int slave = range.first; slave <= range.last; ++slave) {
    job.policy.slave = slave;
    if (!link.connected()) {
      try {
        tool_connect(link, job.trace);
      } catch (const TransportError& e) {
        log(LogLevel::error, std::string("smd-host read: scan stopped at slave ") +
                                 std::to_string(slave) + ": " + e.what());
        return kExitFailed;
      }
    }
    const ReadResult result = read_job(link, job, values);
    const FailureCause cause = result.ok() ? FailureCause::timeout : failure_cause_of(result.error);
    const bool absent = is_gateway_without_device(result.error);
    if (result.ok()) {
      std::printf("slave %d: answered\n", slave);
      print_values(job.table, job.start, values, job.layout);
    } else if (cause == FailureCause::exception && !absent) {
      std::printf("slave %d: answered with an exception: %s\n", slave,
                  modbus_error_text(result.error).c_str());
    } else {
      continue;
    }
    std::fflush(stdout);
    ++answered;
  }
  std::printf("scan: %d of %d slaves answered\n", answered, range.last - range.first + 1);
  std::fflush(stdout);
  return answered > 0 ? kExitDone : kExitFailed;
}

// The request the options ask for; ConfigError for one no slave can answer.
ReadJob read_job_of(const ReadOptions& options, const SlaveRange& slaves) {
  const DataTable table = options.table();
  const Layout layout{options.type, options.word_order == "low-first", options.one_based ? 1 : 0};
  if (is_bit_table(table) && !options.type.empty()) {
    throw ConfigError(std::string("--type ") + options.type + ": " + table_name(table) +
                      " are single bits, printed as 0 or 1; leave --type out");
  }
  // With a type, --count counts values: a two-register type reads twice as
  // many registers.
  const int count = options.count * layout.words();
  if (count > most_per_read(table)) {
    throw ConfigError(
        "--count " + std::to_string(options.count) +
        (options.type.empty()
             ? std::string()
             : " --type " + options.type + " (" + std::to_string(count) + " registers)") +
        ": one read carries at most " + std::to_string(most_per_read(table)) + " " +
        table_name(table) +
        (layout.words() == 2 ? " (" + std::to_string(most_per_read(table) / 2) + " values)" : ""));
  }
  const int start = parse_address(options.address, options.one_based);
  if (start + count - 1 > kLastAddress) {
    throw ConfigError("--address " + options.address + " --count " + std::to_string(options.count) +
                      ": the read runs past 0xFFFF");
  }
  const int timeout_ms =
      slaves.scan() && !options.timeout_given ? kScanTimeoutMs : options.line.timeout_ms;
  return ReadJob{table,
                 start,
                 count,
                 RequestPolicy{slaves.first, timeout_ms, options.line.retries, 0},
                 options.line.trace,
                 layout};
}

int read_values(const ReadOptions& options) {
  require_standard_output();
  const SlaveRange slaves = parse_slaves(options.slave, options.line.serial_addresses());
  if (slaves.scan() && options.interval_ms > 0) {
    throw ConfigError("--slave " + options.slave + " --interval " +
                      std::to_string(options.interval_ms) +
                      ": a scan asks each slave once; give one slave to read it again and again");
  }
  const ReadJob job = read_job_of(options, slaves);
  std::unique_ptr<ModbusLink> link = make_tool_link(options.line);
  try {
    tool_connect(*link, job.trace);
  } catch (const TransportError& e) {
    log(LogLevel::error, std::string("smd-host read: ") + e.what());
    return kExitFailed;
  }
  if (slaves.scan()) return scan(*link, job, slaves);
  if (options.interval_ms <= 0) {
    const bool ok = read_once(*link, job, false);
    link->close();
    return ok ? kExitDone : kExitFailed;
  }
  // Until SIGINT or SIGTERM: a table per read, a blank line between them.
  const StopSignals stop;
  bool any_answered = false;
  for (bool first = true;; first = false) {
    if (!first) std::printf("\n");
    if (!link->connected()) {
      try {
        tool_connect(*link, job.trace);
      } catch (const TransportError& e) {
        log(LogLevel::error, std::string("smd-host read: ") + e.what());
      }
    }
    if (link->connected()) any_answered = read_once(*link, job, true) || any_answered;
    if (stop.wait_for(options.interval_ms)) break;
  }
  link->close();
  return any_answered ? kExitDone : kExitFailed;
}

}  // namespace

void add_read_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<ReadOptions>();
  CLI::App* read = app.add_subcommand(
      "read",
      "Read holding or input registers, coils or discrete inputs from a slave, without a "
      "plug-in, and print them as a table");
  read->footer(
      "Addresses are the 0-based protocol addresses sent on the wire (register 40001 of a "
      "device manual is address 0 of the holding registers); --one-based takes register numbers "
      "counted from 1 instead.\n"
      "A scan (--slave A-B) waits 100 ms for each slave unless --timeout-ms is given.\n"
      "Exit status: 0 read (with --interval: at least once; a scan: at least one slave "
      "answered); 1 no valid answer (none in time, an exception, a CRC error, the line not "
      "opened); 2 bad arguments, or a standard output that cannot be written.");
  CLI::Option* timeout = add_line_options(*read, options->line);
  read->add_option("-s,--slave", options->slave,
                   "Slave address (0..247; TCP gateways up to 255), or a range such as 1-247: "
                   "each is asked once and those that answer are listed with what they answered")
      ->required()
      ->type_name("N|A-B");
  read->add_option("-a,--address", options->address,
                   "First register or bit: its 0-based protocol address, decimal or 0x hex")
      ->required()
      ->type_name("A");
  read->add_option("-c,--count", options->count,
                   "How many: registers (1..125), values of --type (1..125 16-bit, 1..62 "
                   "32-bit), or coils and discrete inputs (1..2000)")
      ->check(CLI::Range(1, MODBUS_MAX_READ_BITS))
      ->required()
      ->type_name("N");
  CLI::Option* input =
      read->add_flag("--input", options->input,
                     "Read input registers (function 0x04) instead of holding registers (0x03)");
  CLI::Option* coils =
      read->add_flag("--coils", options->coils, "Read coils (function 0x01), printed as 0 or 1");
  CLI::Option* discrete = read->add_flag("--discrete-inputs", options->discrete_inputs,
                                         "Read discrete inputs (function 0x02), printed as 0 or 1");
  input->excludes(coils)->excludes(discrete);
  coils->excludes(discrete);
  read->add_option("-t,--type", options->type,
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
  read->add_option("-i,--interval", options->interval_ms,
                   "Read again every MS milliseconds until SIGINT or SIGTERM, each table headed "
                   "by the local time of its answer")
      ->check(CLI::Range(1, 86400000))
      ->type_name("MS");
  read->callback([options, timeout, &exit_status] {
    options->timeout_given = timeout->count() > 0;
    try {
      exit_status = read_values(*options);
    } catch (const ConfigError& e) {
      log(LogLevel::error, std::string("smd-host read: ") + e.what());
      exit_status = kExitRefused;
    } catch (const TransportError& e) {
      log(LogLevel::error, std::string("smd-host read: ") + e.what());
      exit_status = kExitRefused;
    }
  });
}

}  // namespace smd::app
