#include "bench/machine_load.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

double clock_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

MachineLoad::MachineLoad()
    : wall_started_(clock_seconds(CLOCK_MONOTONIC)),
      busy_started_(busy_cpu_seconds()),
      own_started_(process_cpu_seconds()) {}

double MachineLoad::other_busy_cores() const {
  const double wall = clock_seconds(CLOCK_MONOTONIC) - wall_started_;
  if (wall <= 0) return 0.0;
  const double others =
      (busy_cpu_seconds() - busy_started_) - (process_cpu_seconds() - own_started_);
  return others > 0 ? others / wall : 0.0;
}

// The first line of /proc/stat: "cpu user nice system idle iowait irq softirq
// steal ..." in clock ticks; idle and iowait are the time no one used.
double MachineLoad::busy_cpu_seconds() {
  std::ifstream stat("/proc/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0.0;
  std::istringstream fields(line);
  std::string label;
  fields >> label;
  double ticks[8] = {};
  for (double& tick : ticks) fields >> tick;
  const double busy = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7];
  return busy / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double MachineLoad::process_cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace bench
