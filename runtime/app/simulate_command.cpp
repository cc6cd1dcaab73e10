/*
 * Implements the `simulate` subcommand, which serves simulated Modbus slaves until a stop signal
 * arrives. add_simulate_command() binds the command line to a SimulateOptions, and its callback
 * passes that to simulate(). There the line choice, the fault plan and the register files are
 * checked first, then one of three kinds of line is opened and announced. After the signal the
 * simulator is stopped and its counts are logged. Errors in the arguments and failures to serve
 * end in different exit statuses.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/taken_signals.h"
#include "base/errors.h"
#include "base/host_port.h"
#include "base/log.h"
#include "sim/fault_plan.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"

namespace smd::app {
namespace {

constexpr const char kDefaultTcpHost[] = "127.0.0.1";

// Filled in by the command-line parser. An empty string or list means the option was not given,
// which is what load_slaves() and simulate() test for.
struct SimulateOptions {
  std::string registers;
  std::string pty_link;
  std::string tcp_address;
  std::string rtu_over_tcp_address;
  std::vector<std::string> slaves;  // "N" (with --registers) or "N=FILE"
  FaultPlan faults;
};

// A slave address as given on the command line; its range is the
// simulator's to check.
int parse_slave_id(const std::string& text, const std::string& option) {
  // Digits only, so signs and spaces are refused, and at most three of them, so std::stoi cannot
  // overflow. "300" passes here and is returned as 300.
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) throw ConfigError(option + ": expected a slave address 1..247");
  return std::stoi(text);
}

// `--registers FILE [--slave N]` serves one slave; `--slave N=FILE`, given
// once per slave, serves several on the same line or endpoint.
std::vector<SimulatedSlave> load_slaves(const SimulateOptions& options) {
  std::vector<SimulatedSlave> slaves;
  if (!options.registers.empty()) {
    // With --registers the one file belongs to one slave, so a second --slave or the N=FILE form
    // would leave unclear which file applies.
    if (options.slaves.size() > 1 ||
        (options.slaves.size() == 1 && options.slaves[0].find('=') != std::string::npos)) {
      throw ConfigError(
          "--registers FILE serves one slave (--slave N); for several give --slave N=FILE for "
          "each and leave --registers out");
    }
    const int id = options.slaves.empty()
                       ? 1
                       : parse_slave_id(options.slaves[0], "--slave " + options.slaves[0]);
    slaves.push_back({id, RegisterImage::load(options.registers)});
    return slaves;
  }
  if (options.slaves.empty()) {
    throw ConfigError("give --registers FILE (one slave), or --slave N=FILE for each slave");
  }
  for (const std::string& given : options.slaves) {
    const auto equals = given.find('=');
    // Refuses "3" and "3=". A missing number, as in "=a.json", passes this test but fails in
    // parse_slave_id(), which gets an empty text.
    if (equals == std::string::npos || equals + 1 == given.size()) {
      throw ConfigError("--slave " + given +
                        ": expected N=FILE (a slave address and its register file), or "
                        "--registers FILE for one slave");
    }
    // Splits at the first '=', so a file name may contain more of them: "2=a=b.json" is slave 2
    // with file "a=b.json". The address is parsed before the file is loaded, because braced
    // initializers are evaluated left to right.
    slaves.push_back({parse_slave_id(given.substr(0, equals), "--slave " + given),
                      RegisterImage::load(given.substr(equals + 1))});
  }
  return slaves;
}

// For the announcement: {1} gives "slave 1", and {1, 2} gives "slaves 1, 2".
std::string slave_list(const std::vector<int>& ids) {
  std::string text = ids.size() == 1 ? "slave " : "slaves ";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
  return text;
}

struct TcpEndpoint {
  std::string host;
  int port = 0;
};

// "HOST:PORT", ":PORT" or "PORT"; the host defaults to the loopback address.
TcpEndpoint parse_endpoint(const std::string& text, const std::string& option) {
  const std::optional<HostPort> given = split_host_port(text);
  if (!given) {
    throw ConfigError(option + " " + text +
                      ": expected HOST:PORT with a port of 0..65535 (0 picks a free one)");
  }
  return {given->host.empty() ? std::string(kDefaultTcpHost) : given->host, given->port};
}

std::string summary(const SimulatorStats& stats) {
  return std::to_string(stats.requests) + " requests (" + std::to_string(stats.answered) +
         " answered, " + std::to_string(stats.no_answer) + " unanswered, " +
         std::to_string(stats.exception) + " exceptions, " + std::to_string(stats.bad_crc) +
         " bad CRC, " + std::to_string(stats.short_answer) + " short, " +
         std::to_string(stats.late_reply) + " late, " + std::to_string(stats.duplicate) +
         " duplicated, " + std::to_string(stats.drip) + " dripped, " +
         std::to_string(stats.half_open) + " half-open), " + std::to_string(stats.rounds) +
         " rounds";
}

// Runs the whole command and returns its exit status. It blocks from the announcement until a stop
// signal arrives.
int simulate(const SimulateOptions& options) {
  const bool pty = !options.pty_link.empty();
  const bool rtu_over_tcp = !options.rtu_over_tcp_address.empty();
  // On a pty this refers to the empty --tcp text and is not used.
  const std::string& address = rtu_over_tcp ? options.rtu_over_tcp_address : options.tcp_address;
  const std::string option = rtu_over_tcp ? "--rtu-over-tcp" : "--tcp";
  // Counts the lines chosen. The parser already turns down two of them together, but it does not
  // demand one, so a command line with none is caught here with a sum of 0.
  if (int(pty) + int(!options.tcp_address.empty()) + int(rtu_over_tcp) != 1) {
    log(LogLevel::error,
        "simulate: give exactly one of --pty LINK, --tcp HOST:PORT or --rtu-over-tcp HOST:PORT");
    return kExitRefused;
  }
  // Declared outside the try block because the announcement, the wait and the final counts still
  // need it.
  std::unique_ptr<QV520Simulator> simulator;
  // Before the serving thread starts, so that it inherits the block.
  const TakenSignals signals(TakenSignals::Wanted{});
  try {
    // The fault plan and the register files are checked before a line is opened, so a refused
    // command leaves no pty link or listening port behind.
    check_plan(options.faults);
    std::vector<SimulatedSlave> slaves = load_slaves(options);
    if (pty) {
      simulator = QV520Simulator::serve_pty(std::move(slaves), options.pty_link);
    } else if (rtu_over_tcp) {
      const TcpEndpoint endpoint = parse_endpoint(address, option);
      simulator =
          QV520Simulator::serve_rtu_over_tcp(std::move(slaves), endpoint.host, endpoint.port);
    } else {
      const TcpEndpoint endpoint = parse_endpoint(address, option);
      simulator = QV520Simulator::serve_tcp(std::move(slaves), endpoint.host, endpoint.port);
    }
    simulator->set_faults(options.faults);
  } catch (const ConfigError& e) {
    log(LogLevel::error, std::string("simulate: ") + e.what());
    return kExitRefused;
  } catch (const TransportError& e) {
    log(LogLevel::error, std::string("simulate: ") + e.what());
    return kExitFailed;
  }

  if (pty) {
    std::error_code no_target;
    // The error_code overload does not throw: if the link cannot be read, the path is empty and
    // the announcement shows "()".
    const std::string device = std::filesystem::read_symlink(options.pty_link, no_target).string();
    announce("simulate: QV520 " + slave_list(simulator->slaves()) + " on pty " + options.pty_link +
             " (" + device + ")");
  } else {
    // Parses the same text that was accepted above, so it does not throw here. The port is taken
    // from the simulator instead, because a given port of 0 says nothing about the one actually
    // picked.
    const TcpEndpoint endpoint = parse_endpoint(address, option);
    announce("simulate: QV520 " + slave_list(simulator->slaves()) +
             (rtu_over_tcp ? " on rtu-over-tcp " : " on tcp ") + endpoint.host + ":" +
             std::to_string(simulator->tcp_port()));
  }
  signals.wait();
  // Stopped before the counts are read, so that the summary describes the finished run.
  simulator->stop();
  log(LogLevel::info, "simulate: stopped after " + summary(simulator->stats()));
  return kExitDone;
}

}  // namespace

void add_simulate_command(CLI::App& app, int& exit_status) {
  // CLI11 keeps references to these fields and fills them during parsing, after this function has
  // returned. The copy of the pointer held by the callback keeps them alive until then.
  auto options = std::make_shared<SimulateOptions>();
  CLI::App* command = app.add_subcommand(
      "simulate",
      "Serve a simulated QV520 (Modbus slave) from a register file until SIGINT/SIGTERM");
  command->footer(
      "Exit status: 0 stopped by SIGINT or SIGTERM; 1 the line or endpoint could not be served "
      "(a pty link that exists, a TCP port in use); 2 refused (arguments, fault probabilities, "
      "register files).");
  command
      ->add_option("--registers", options->registers,
                   "Register file (JSON) of the one slave: {\"0x0101\": 1, ..., \"ramp\": "
                   "{\"0x0102\": 1}}")
      ->type_name("FILE");
  CLI::Option* pty = command->add_option(
      "--pty", options->pty_link, "Serve Modbus RTU on a new pseudo-terminal, linked at LINK");
  pty->type_name("LINK");
  CLI::Option* tcp = command->add_option(
      "--tcp", options->tcp_address,
      "Serve Modbus TCP on HOST:PORT (host 127.0.0.1 if left out; port 0 picks a free one)");
  tcp->type_name("HOST:PORT");
  CLI::Option* rtu_over_tcp = command->add_option(
      "--rtu-over-tcp", options->rtu_over_tcp_address,
      "Serve Modbus RTU frames over TCP on HOST:PORT, as a serial device server passes them on "
      "(host and port as for --tcp)");
  rtu_over_tcp->type_name("HOST:PORT");
  // In CLI11 an exclusion works in both directions, so these three calls cover every pair of the
  // three line options.
  pty->excludes(tcp);
  pty->excludes(rtu_over_tcp);
  tcp->excludes(rtu_over_tcp);
  // Kept as text because the meaning depends on --registers: a bare N goes with it, N=FILE
  // replaces it. load_slaves() sorts that out once everything is parsed.
  command
      ->add_option("--slave", options->slaves,
                   "Slave address 1..247 of the --registers slave (default 1); or N=FILE, once "
                   "per slave, for several slaves each with its own register file")
      ->type_name("N|N=FILE");
  // The fault options write straight into the FaultPlan. No range is enforced at parse time;
  // check_plan() looks at the whole plan when simulate() starts.
  command->add_option("--no-answer", options->faults.no_answer, "Probability of ignoring a request")
      ->type_name("P");
  command
      ->add_option("--exception", options->faults.exception,
                   "Probability of an exception response (--exception-code)")
      ->type_name("P");
  // capture_default_str() copies the field's present value into the help text, so the default
  // shown is the one FaultPlan sets.
  command
      ->add_option("--exception-code", options->faults.exception_code,
                   "Exception code of those responses: 6 slave device busy (the master asks "
                   "again later), 2 illegal data address (ends the round), any 1..255")
      ->type_name("N")
      ->capture_default_str();
  command
      ->add_option("--bad-crc", options->faults.bad_crc,
                   "Probability of an answer with a broken CRC")
      ->type_name("P");
  command
      ->add_option("--short-answer", options->faults.short_answer,
                   "Probability of an answer with fewer registers than asked for")
      ->type_name("P");
  command
      ->add_option("--late-reply", options->faults.late_reply,
                   "Probability of the right answer sent --late-ms after the request")
      ->type_name("P");
  command
      ->add_option("--late-ms", options->faults.late_ms,
                   "Delay of a late reply; longer than the master's timeout to be late")
      ->type_name("MS")
      ->capture_default_str();
  command
      ->add_option("--duplicate-reply", options->faults.duplicate,
                   "Probability of the right answer sent twice")
      ->type_name("P");
  command
      ->add_option("--drip-reply", options->faults.drip,
                   "Probability of the right answer sent one byte every --drip-ms")
      ->type_name("P");
  command
      ->add_option("--drip-ms", options->faults.drip_ms,
                   "Time between the bytes of a dripping reply")
      ->type_name("MS")
      ->capture_default_str();
  command
      ->add_option("--half-open", options->faults.half_open,
                   "TCP: probability that the connection is never answered again (new "
                   "connections are); on a pty, of a request left unanswered")
      ->type_name("P");
  command->add_option("--seed", options->faults.seed, "Seed of the fault sequence")
      ->type_name("N")
      ->capture_default_str();
  // Runs once the subcommand has been parsed. `exit_status` is held by reference, so the caller's
  // variable has to live until parsing is over.
  command->callback([options, &exit_status] { exit_status = simulate(*options); });
}

}  // namespace smd::app
