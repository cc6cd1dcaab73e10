// `smd-host write`: for commissioning, writes holding registers or coils of
// one slave, without a plug-in, then reads them back and prints what the
// slave holds now. It writes only when told --yes; without it, it says what
// it would write where.
#include <modbus/modbus.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/register_table.h"
#include "app/tool_line.h"
#include "base/errors.h"
#include "base/log.h"

namespace smd::app {

namespace {

// The options as typed. Slave, address and values stay text, because write_job_of parses them by
// rules the option parser does not know, such as hex, two's complement and the limits of a serial
// line.
struct WriteOptions {
  ToolLine line;
  std::string slave;
  std::string address;
  std::vector<std::string> values;
  bool coils = false;
  bool one_based = false;
  bool yes = false;
};

// The write the options ask for, checked.
struct WriteJob {
  DataTable table;  // holding or coils
  // The address sent on the wire, 0-based also with --one-based; `layout` adds the 1 back for
  // printing.
  int start;
  std::vector<std::uint16_t> values;  // registers, or bits as 0 and 1
  RequestPolicy policy;
  bool trace;
  Layout layout;

  // The function code follows from the table and the number of values: one register is 0x06,
  // several 0x10, one coil 0x05, several 0x0F. write_request picks its libmodbus call by it and
  // write_values prints it, so the message and the request agree.
  int function() const {
    if (table == DataTable::coils) {
      return values.size() == 1 ? MODBUS_FC_WRITE_SINGLE_COIL : MODBUS_FC_WRITE_MULTIPLE_COILS;
    }
    return values.size() == 1 ? MODBUS_FC_WRITE_SINGLE_REGISTER
                              : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
  }
  int count() const { return static_cast<int>(values.size()); }
};

std::string hex16(std::uint16_t value) {
  // Six characters and the terminating null fit: a 16-bit value never needs more than four hex
  // digits.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string hex8(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
  return text;
}

// A register value: 0..65535 or -32768..-1 (its two's complement), decimal
// or 0x hex; a coil: 0 or 1.
std::uint16_t parse_value(const std::string& text, bool coil) {
  if (coil) {
    // Only these two spellings count for a coil; "01" and "0x1" are refused.
    if (text == "0" || text == "1") return text == "1" ? 1 : 0;
    throw ConfigError("--value " + text + ": a coil is written as 0 or 1");
  }
  // The sign is taken off first, so the digit checks see a plain number. A lone "-" leaves nothing
  // and is refused as malformed.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const std::string number = hex ? digits.substr(2) : digits;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  const bool well_formed = !number.empty() && number.size() <= 6 &&
                           number.find_first_not_of(allowed) == std::string::npos;
  // The -1 only fills the place of a malformed number: the next test looks at well_formed first
  // and throws. Six digits at most keep stol from overflowing.
  const long value = well_formed ? std::stol(number, nullptr, hex ? 16 : 10) : -1;
  // `value` is the magnitude, so -32768 passes as 32768 and -32769 does not. A minus sign before
  // hex is refused, since 0x8000..0xFFFF already spell the negative values.
  if (!well_formed || (negative && (hex || value > 32768)) || (!negative && value > 0xFFFF)) {
    throw ConfigError("--value " + text +
                      ": a register holds 0..65535 (or 0x0000..0xFFFF), or -32768..-1 for the "
                      "two's complement");
  }
  // The mask gives the two's complement: -1 becomes 0xFFFF and -32768 becomes 0x8000.
  return static_cast<std::uint16_t>((negative ? -value : value) & 0xFFFF);
}

std::string value_text(std::uint16_t value, DataTable table) {
  if (table == DataTable::coils) return std::to_string(value);
  return std::to_string(value) + " (" + hex16(value) + ")";
}

std::string values_text(const std::vector<std::uint16_t>& values, DataTable table) {
  std::string text;
  for (std::uint16_t value : values) text += (text.empty() ? "" : ", ") + value_text(value, table);
  return text;
}

// "holding register 0x0102" or "coils 0x0010..0x0012".
std::string target_text(const WriteJob& job) {
  const std::string name = table_name(job.table);
  if (job.count() == 1) {
    // Drops the plural's last letter, so this depends on table_name() giving a name that ends in
    // "s" for both tables.
    return name.substr(0, name.size() - 1) + " " + address_text(job.start, job.layout);
  }
  // The last address is inclusive: three values from 0x0010 end at 0x0012.
  return name + " " + address_text(job.start, job.layout) + ".." +
         address_text(job.start + job.count() - 1, job.layout);
}

// Makes the whole check of slave, address and values without touching the line, so a job that
// comes back can be sent as it stands. Anything wrong is thrown as ConfigError.
WriteJob write_job_of(const WriteOptions& options, bool rtu_framing) {
  const DataTable table = options.coils ? DataTable::coils : DataTable::holding;
  // Refused before parse_slaves sees it, as that would accept a range. From here on first and last
  // are the same slave.
  if (options.slave.find('-') != std::string::npos) {
    throw ConfigError("--slave " + options.slave + ": a write goes to one slave; give its address");
  }
  const SlaveRange slave = parse_slaves(options.slave, options.line.serial_addresses());
  // Only with RTU framing is 0 the broadcast address. Over Modbus TCP it is an ordinary unit
  // number and passes.
  if (slave.first == 0 && rtu_framing) {
    throw ConfigError(
        "--slave 0: the broadcast address, which no slave answers, so the write could not be "
        "read back; give the slave's own address");
  }
  // The values start empty and are filled in below, once each has been parsed. The slave and
  // address are already checked by then, so an error in them is reported ahead of one in the
  // values.
  WriteJob job{table,
               parse_address(options.address, options.one_based),
               {},
               RequestPolicy{slave.first, options.line.timeout_ms, options.line.retries, 0},
               options.line.trace,
               Layout{"", false, options.one_based ? 1 : 0}};
  for (const std::string& text : options.values) {
    job.values.push_back(parse_value(text, options.coils));
  }
  // The limits are those of a single request: 1968 coils or 123 registers. A longer list is
  // refused and not split, so one command is one write.
  const int most = options.coils ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
  if (job.count() > most) {
    throw ConfigError("--value: " + std::to_string(job.count()) + " values; one write carries " +
                      "at most " + std::to_string(most) + " " + table_name(table));
  }
  // The start alone is already in range, but the end may not be: 0xFFFF with one value ends at
  // 65535 and is allowed, with two it would end at 65536.
  if (job.start + job.count() - 1 > kLastAddress) {
    throw ConfigError("--address " + options.address + " with " + std::to_string(job.count()) +
                      " values: the write runs past 0xFFFF");
  }
  return job;
}

// The returned function holds `job` by reference, so the job must outlive each exchange it is used
// in; write_values keeps it as a local for that. It changes nothing in the job, so a retry sends
// the same request again.
std::function<int(modbus_t*)> write_request(const WriteJob& job) {
  return [&job](modbus_t* context) {
    const int function = job.function();
    if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
      return modbus_write_register(context, job.start, job.values[0]);
    }
    if (function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
      return modbus_write_registers(context, job.start, job.count(), job.values.data());
    }
    if (function == MODBUS_FC_WRITE_SINGLE_COIL) {
      return modbus_write_bit(context, job.start, job.values[0]);
    }
    // libmodbus takes coils as one byte each, while the job keeps them in 16-bit values.
    // parse_value let only 0 and 1 through, so nothing is lost in the narrowing.
    const std::vector<std::uint8_t> bits(job.values.begin(), job.values.end());
    return modbus_write_bits(context, job.start, job.count(), bits.data());
  };
}

// The failure of the write or of its read-back, with what to check.
void report_failure(const ModbusLink& link, const WriteJob& job, const std::string& what,
                    const ReadResult& result) {
  std::string text = "smd-host write: " + link.where() + ", slave " +
                     std::to_string(job.policy.slave) + ": " + what + " failed after " +
                     std::to_string(result.attempts) +
                     (result.attempts == 1 ? " attempt: " : " attempts: ") +
                     modbus_error_with_hint(result.error, link.rtu_framing(), "--slave");
  // After a timeout the slave may have carried out the request and only its answer been lost, so
  // the message must not suggest that nothing changed.
  if (failure_cause_of(result.error) == FailureCause::timeout) {
    text += "; a write that got no answer may still have been made: read the " +
            std::string(table_name(job.table)) + " to see";
  }
  log(LogLevel::error, text);
}

// Runs in a fixed order: standard output, link and job are checked, then --yes, and only after
// that is the line opened. Up to that point a refusal is thrown and ends as kExitRefused. A
// connection, write or read-back that fails is logged and gives kExitFailed, as does a value that
// reads back differently.
int write_values(const WriteOptions& options) {
  require_standard_output();
  std::unique_ptr<ModbusLink> link = make_tool_link(options.line);
  // The link is made first although still closed, because its framing decides whether slave 0 is
  // allowed.
  const WriteJob job = write_job_of(options, link->rtu_framing());
  // Built once for both the refusal without --yes and the confirmation after the write, so a trial
  // run names exactly what the real one would do. For example: "258 (0x0102) to holding register
  // 0x0010 of slave 5 on ... (function 0x06)".
  const std::string what = values_text(job.values, job.table) + " to " + target_text(job) +
                           " of slave " + std::to_string(job.policy.slave) + " on " +
                           link->where() + " (function " + hex8(job.function()) + ")";
  // Comes after all the checks on the options, so a run without --yes also finds a bad address or
  // value. It comes before tool_connect, so such a run does not open the line.
  if (!options.yes) {
    throw ConfigError("would write " + what + "; nothing written: add --yes to write");
  }
  try {
    tool_connect(*link, job.trace);
  } catch (const TransportError& e) {
    log(LogLevel::error, std::string("smd-host write: ") + e.what());
    return kExitFailed;
  }
  const ReadResult written = tool_exchange(*link, job.trace, job.policy, write_request(job));
  if (!written.ok()) {
    report_failure(*link, job, "write of " + target_text(job), written);
    return kExitFailed;
  }
  // Printed before the read-back, so that the write stays on record even if reading fails.
  std::printf("wrote %s\n", what.c_str());
  std::vector<std::uint16_t> read_back;
  // Reads the same table, start and count as were written, so entry i of read_back belongs to
  // entry i of job.values in the comparison below.
  const ReadResult read = tool_exchange(*link, job.trace, job.policy,
                                        read_request(job.table, job.start, job.count(), read_back));
  if (!read.ok()) {
    report_failure(*link, job, "read-back of " + target_text(job), read);
    return kExitFailed;
  }
  std::printf("read back:\n");
  print_values(job.table, job.start, read_back, job.layout);
  // The loop goes on after a mismatch, so one run names each address that differs and not just the
  // first.
  int differing = 0;
  for (int i = 0; i < job.count(); ++i) {
    const auto at = static_cast<std::size_t>(i);
    // Both sides are raw 16-bit values, so a -1 that was written as 65535 matches a register that
    // reads 65535.
    if (read_back[at] == job.values[at]) continue;
    ++differing;
    log(LogLevel::error, "smd-host write: slave " + std::to_string(job.policy.slave) + ", " +
                             address_text(job.start + i, job.layout) + ": read back " +
                             value_text(read_back[at], job.table) + ", not the " +
                             value_text(job.values[at], job.table) +
                             " written (the slave may keep this address read-only, limit its "
                             "values, or change it itself)");
  }
  // Only this path closes the link by hand; the earlier returns leave it to the unique_ptr.
  link->close();
  return differing == 0 ? kExitDone : kExitFailed;
}

}  // namespace

// Only declares the subcommand; the write runs from its callback during parsing. `exit_status` is
// kept by reference and so must live until the parse is over.
void add_write_command(CLI::App& app, int& exit_status) {
  // Shared with the callback, which copies the pointer: the parser fills these fields after this
  // function has returned, so a local object would be gone by then.
  auto options = std::make_shared<WriteOptions>();
  CLI::App* write = app.add_subcommand(
      "write",
      "Write holding registers or coils of a slave, without a plug-in, for commissioning; then "
      "read them back and print what the slave holds");
  write->footer(
      "Function 0x06 writes one register and 0x10 several; with --coils, 0x05 writes one coil "
      "and 0x0F several. Nothing is written without --yes: the command then says what it would "
      "write where. Addresses are the 0-based protocol addresses sent on the wire; --one-based "
      "takes register numbers counted from 1 instead.\n"
      "Exit status: 0 written, and read back as written; 1 the write or the read-back failed "
      "(no answer, an exception, the line not opened), or a value read back differs from the "
      "one written; 2 bad arguments, no --yes, or a standard output that cannot be written.");
  // The returned --timeout-ms option is not needed here: the write uses the timeout whether given
  // or left at its default.
  add_line_options(*write, options->line);
  write->add_option("-s,--slave", options->slave, "Slave address (1..247; over Modbus TCP 0..255)")
      ->required()
      ->type_name("N");
  write
      ->add_option("-a,--address", options->address,
                   "First register or coil: its 0-based protocol address, decimal or 0x hex")
      ->required()
      ->type_name("A");
  // The delimiter splits "1,2,3" into three strings. They are checked in write_job_of and not
  // here, since what is valid depends on --coils, which may come later on the command line.
  write
      ->add_option("--value", options->values,
                   "The value(s) to write from --address on, comma-separated: registers "
                   "0..65535, 0x0000..0xFFFF or -32768..-1 (up to 123); coils 0 or 1 (up to "
                   "1968)")
      ->required()
      ->delimiter(',')
      ->type_name("V[,V...]");
  write->add_flag("--coils", options->coils,
                  "Write coils (functions 0x05 and 0x0F) instead of holding registers");
  write->add_flag("--one-based", options->one_based,
                  "Take --address as a register number counted from 1 (address = number - 1), "
                  "and print addresses so");
  write->add_flag("-y,--yes", options->yes, "Write: without it nothing is written");
  // Turns the exceptions into an exit status, so neither kind leaves the parser. ConfigError
  // covers the refusals, a missing --yes among them.
  write->callback([options, &exit_status] {
    try {
      exit_status = write_values(*options);
    } catch (const ConfigError& e) {
      log(LogLevel::error, std::string("smd-host write: ") + e.what());
      exit_status = kExitRefused;
    } catch (const TransportError& e) {
      log(LogLevel::error, std::string("smd-host write: ") + e.what());
      exit_status = kExitRefused;
    }
  });
}

}  // namespace smd::app
