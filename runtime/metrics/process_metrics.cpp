/*
 * Registers a collector that reports the process's own CPU time, start time, threads, memory and
 * descriptors, read from /proc and system calls anew each time it runs. The stat file is read once
 * per run and its fields shared by several metrics. A value that cannot be read becomes nullopt
 * and its metric is left out, while the others still appear.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/metric_registry.h"

namespace smd::metrics {

namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (state) is the first of them.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is the one that ends the name: for "12 (a) b) S 1" the rest is " S 1",
  // and fields[0] is "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field N of stat(5), counted from 1 as the manual does.
std::optional<double> stat_field(const std::vector<std::string>& fields, std::size_t n) {
  // The list starts at field 3, so field 14 is fields[11]. Below 3 the unsigned subtraction would
  // wrap around, hence the test before it.
  if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
  return std::stod(fields[n - 3]);
}

std::optional<double> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line; the value follows the six
    // characters of "btime ".
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", since descriptor entries are plain numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With three descriptors open before the call, four entries are listed and 3 is returned.
  return count - 1;  // the one opendir itself holds
}

}  // namespace

void collect_process_metrics(MetricRegistry& registry) {
  registry.add_collector([](MetricText& out) {
    const std::vector<std::string> fields = stat_fields();
    // sysconf gives -1 on failure, so `ticks > 0` guards the divisions below.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const auto user = stat_field(fields, 14);
    const auto system = stat_field(fields, 15);
    if (user && system && ticks > 0) {
      // At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
      out.counter("process_cpu_seconds_total", "User and system CPU time spent in seconds", {},
                  (*user + *system) / ticks);
    }
    const auto started = stat_field(fields, 22);
    const auto boot = boot_time_seconds();
    if (started && boot && ticks > 0) {
      // Field 22 counts ticks since boot: 5000 at 100 a second puts the start 50 seconds after
      // boot time.
      out.gauge("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds", {},
                *boot + *started / ticks);
    }
    if (const auto threads = stat_field(fields, 20)) {
      out.gauge("process_threads", "Number of OS threads in the process", {}, *threads);
    }
    if (const auto virtual_bytes = stat_field(fields, 23)) {
      out.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes", {}, *virtual_bytes);
    }
    if (const auto pages = stat_field(fields, 24)) {
      // The kernel gives this field in pages, unlike the virtual size above: 2560 pages of 4096
      // bytes are 10485760 bytes.
      out.gauge("process_resident_memory_bytes", "Resident memory size in bytes", {},
                *pages * page);
    }
    if (const auto open = open_descriptors()) {
      out.gauge("process_open_fds", "Number of open file descriptors", {}, *open);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      // The soft limit, which is the one opening a descriptor runs into.
      out.gauge("process_max_fds", "Maximum number of open file descriptors", {},
                static_cast<double>(limit.rlim_cur));
    }
  });
}

}  // namespace smd::metrics
