#pragma once

#include <string>
#include <vector>

#include "check/check_namespace.h"
#include "check/output_probes.h"
#include "config/config.h"

// What `check` finds for everything `run` opens besides the devices: the
// history, the device log, the records file, the metrics address and the
// broker, each judged by `run`'s own rules and creating nothing.
namespace smd::check {

// The outputs a run is given on its command line ("" when not given).
struct RunOutputOptions {
  std::string history;
  std::string records;
  std::string device_log;
  std::string metrics;
  std::string web_config;
  bool restore = false;
};

// One verdict on something `run` opens besides the devices.
struct SetupVerdict {
  std::string subject;
  OutputVerdict verdict;
  bool given = true;  // false: not asked for, the verdict says what run does instead
};

// In the order `run` opens them; a refused one is what `run` would refuse.
std::vector<SetupVerdict> setup_verdicts(const RunOutputOptions& outputs, const HostConfig& config);

// "history h.db: ok (...)", "broker h:1883: warning: ...", "metrics: none (...)".
std::string line_of(const SetupVerdict& verdict);

}  // namespace smd::check
