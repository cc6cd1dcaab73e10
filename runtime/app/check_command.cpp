// `smd-host check`: the "does my wiring work" command. Builds the host from
// the config exactly as `run` does, polls one round of every device with
// libmodbus's frame trace on, and gives one verdict per device.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/host_assembly.h"
#include "app/taken_signals.h"
#include "base/errors.h"
#include "base/stop_source.h"
#include "output/console_capture.h"
#include "output/line_writer.h"
#include "output/output_file.h"

namespace smd_runtime {

namespace {

struct CheckOptions {
  std::string config;
  bool no_trace = false;
};

// While alive, whatever is written to standard output (libmodbus's frame
// trace, the devices' console text) goes to standard error, so standard
// output carries the verdicts alone.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      throw TransportError("cannot send the frame trace to standard error");
    }
  }
  ~StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

std::string failure_verdict(FailureCause cause) {
  switch (cause) {
    case FailureCause::timeout:
      return "no answer";
    case FailureCause::exception:
      return "exception";
    case FailureCause::crc:
      return "CRC errors";
    case FailureCause::short_answer:
      return "short answer";
    case FailureCause::refused:
      return "refused by the device";
    case FailureCause::line:
      break;
  }
  return "line failure";
}

struct Verdict {
  std::string device;
  bool ok = false;
  std::string text;
};

std::string describe(const AssembledDevice& d, const std::string& where) {
  const DeviceConfig& c = *d.polled.config;
  return "device " + std::to_string(c.data_id) + " (" + c.where + ", " + where + ", slave " +
         std::to_string(c.transport.slave) + ")";
}

Verdict verdict_of(const AssembledDevice& d, const std::string& where) {
  const RoundStats& stats = d.polled.stats;
  Verdict v;
  v.device = describe(d, where);
  if (stats.completed() > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "ok (round %.1f ms", stats.max_ms());
    v.ok = true;
    v.text = text;
    if (stats.retries() > 0) v.text += ", " + std::to_string(stats.retries()) + " retried";
    v.text += ")";
  } else if (stats.failed() > 0) {
    v.text = failure_verdict(stats.last_failure());
    if (!d.polled.last_error.empty()) v.text += ": " + d.polled.last_error;
  } else {
    v.text = "not polled (stopped before its round)";
  }
  return v;
}

// Where a check is: whatever fails before polling starts is refused input.
enum class Phase { preparing, polling };

int check_host(const CheckOptions& options, Phase& phase) {
  // Before any thread starts: the writers' and simulators' threads inherit
  // the block, and this thread alone takes the signals.
  TakenSignals signals(TakenSignals::Wanted{false, true});
  std::vector<Verdict> verdicts;
  {
    const StdoutToStderr trace_to_stderr;
    // The devices' console text goes to standard error, whole lines only.
    ConsoleCapture console;
    UniqueFd err(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    std::shared_ptr<LineWriter> console_writer;
    if (err) console_writer = std::make_shared<LineWriter>("standard error", std::move(err));
    if (console_writer) console.attach(console_writer);
    const std::unique_ptr<AssembledHost> host = AssembledHost::assemble(options.config);
    std::cerr << "check: config " << host->config().path << ": " << host->config().devices.size()
              << " device(s), plug-in " << host->config().plugin
              << " loaded, every device accepted its setting" << std::endl;
    std::vector<std::string> where(host->devices().size());
    for (AssembledBus& bus : host->buses()) {
      bus.link->set_frame_trace(!options.no_trace);
      for (AssembledDevice* d : bus.devices) {
        where[static_cast<std::size_t>(d - host->devices().data())] = bus.link->where();
      }
    }
    StopSource stop;
    std::vector<std::unique_ptr<BusLoop>> loops = host->make_loops(1, stop);
    phase = Phase::polling;
    for (auto& loop : loops) loop->start([&signals] { signals.wake(); });
    while (
        !std::all_of(loops.begin(), loops.end(), [](const auto& loop) { return loop->ended(); })) {
      if (signals.wait() != TakenSignals::Taken::stop) continue;
      stop.request_stop();
      signals.end_at_next_stop_signal();
    }
    for (auto& loop : loops) loop->join();
    loops.clear();
    host->stop_simulators();
    for (std::size_t i = 0; i < host->devices().size(); ++i) {
      verdicts.push_back(verdict_of(host->devices()[i], where[i]));
    }
    if (console_writer) console_writer->close(std::chrono::seconds(5));
  }
  std::size_t ok = 0;
  for (const Verdict& v : verdicts) {
    std::cout << v.device << ": " << v.text << "\n";
    if (v.ok) ++ok;
  }
  std::cout << "check: " << ok << " of " << verdicts.size() << " devices completed their round"
            << std::endl;
  return ok == verdicts.size() ? kExitDone : kExitFailed;
}

}  // namespace

void add_check_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check",
      "Check a config: load the plug-in, create every device, poll one round of each with the "
      "frame trace on standard error and print a verdict per device");
  check->footer(
      "Exit status: 0 every device completed its round; 1 one did not (its verdict says why); 2 "
      "refused before polling (arguments, config, plug-in, device setting).");
  check->add_option("--config", options->config, "JSON config: plug-in, devices, transports")
      ->required()
      ->type_name("FILE");
  check->add_flag("--no-trace", options->no_trace, "Leave libmodbus's frame trace out");
  check->callback([options, &exit_status] {
    Phase phase = Phase::preparing;
    try {
      exit_status = check_host(*options, phase);
    } catch (const std::exception& e) {
      std::cerr << "smd-host check: " << e.what() << std::endl;
      exit_status = phase == Phase::preparing ? kExitRefused : kExitFailed;
    }
  });
}

}  // namespace smd_runtime
