#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/check_namespace.h"
#include "check/setup_verdicts.h"
#include "poll/bus_loop.h"

// What `check` says of each device after its one round, and the report of
// every verdict with the exit status it gives.
namespace smd::check {

struct Verdict {
  std::string device;
  bool ok = false;
  bool busy = false;  // not polled: another process holds its line
  std::string text;
  std::vector<std::string> details;  // lines below the verdict
};

// The device's round as `check` polled it: its mode, its values or why the
// round failed. `where` names its line ("serial port /dev/ttyUSB0").
Verdict verdict_of(const PolledDevice& d, const std::string& where);
// A device left unpolled because `user` (another process) holds its line.
Verdict busy_verdict(const PolledDevice& d, const std::string& where, const std::string& user);

// Prints the verdicts and gives the exit status. `warnings`: those logged
// while checking.
int report_verdicts(const std::vector<SetupVerdict>& setup, const std::vector<Verdict>& verdicts,
                    std::uint64_t warnings, bool strict);

}  // namespace smd::check
