// smd-host run under a service manager: what it sends to the notify socket
// (READY, STATUS, WATCHDOG, STOPPING), checked with a listener on an
// AF_UNIX datagram socket named in NOTIFY_SOCKET as systemd would; the
// watchdog's judgement of bus progress from the round counters; and the
// level every diagnostic line carries, as the journal's priority prefix
// when standard error is the journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/bus_progress.h"
#include "app/service_monitor.h"
#include "support/host_process.h"

namespace {

using smd_runtime::BusProgress;
using smd_runtime::DeviceConfig;
using smd_runtime::PolledDevice;
using smd_runtime::WatchedBus;
using std::chrono::milliseconds;

// The datagrams a service manager would receive, in order.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (bound_) thread_ = std::thread([this] { receive(); });
  }
  ~NotifyListener() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Messages holding `text` (one "KEY=value" line of a datagram).
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& m : messages()) n += m.find(text) != std::string::npos;
    return n;
  }

 private:
  void receive() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

#ifdef SMD_HOST_EXECUTABLE

const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

std::string simulator_config() {
  return std::string("{\"plugin\": \"") + SMD_PLUGIN_PATH +
         "\", \"devices\": [{\"dataId\": 7, \"transport\": {\"kind\": \"simulator\", "
         "\"registers\": \"" +
         kRegisters +
         "\", \"timeoutMs\": 200}, \"pollIntervalMs\": 50, "
         "\"setting\": {\"appSetting\": {\"b_mode\": \"1\"}}}]}";
}

// smd-host run with NOTIFY_SOCKET naming the test's listener.
class ServiceNotify : public testing::Test {
 protected:
  enum class Manager { none, notify, notify_and_watchdog };

  // The run of `config`, its records to a file; `manager` sets what a
  // service manager would: the socket, and a watchdog of 200 ms.
  std::unique_ptr<HostProcess> run(const std::string& config, Manager manager,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "--config", folder_.write("host.json", config),
                                     "--records", folder_.file("records.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string socket = folder_.file("notify.sock");
    return std::make_unique<HostProcess>(folder_, args, [socket, manager] {
      if (manager == Manager::none) {
        ::unsetenv("NOTIFY_SOCKET");
      } else {
        ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
      }
      if (manager == Manager::notify) {
        ::unsetenv("WATCHDOG_USEC");
      } else {
        ::setenv("WATCHDOG_USEC", "200000", 1);
      }
      ::unsetenv("WATCHDOG_PID");
    });
  }
  std::string records() const { return read_file(folder_.file("records.jsonl")); }

  TempFolder folder_{"smd-notify"};
  NotifyListener listener_{folder_.file("notify.sock")};
};

TEST_F(ServiceNotify, ARunSendsReadyStatusWatchdogPingsAndStopping) {
  ASSERT_TRUE(listener_.bound());
  const std::unique_ptr<HostProcess> host = run(simulator_config(), Manager::notify_and_watchdog);
  ASSERT_TRUE(eventually([&] { return listener_.count("READY=1") == 1; })) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("WATCHDOG=1") >= 3; })) << host->err();
  const std::vector<std::string> first = listener_.messages();
  // Ready comes first, with a status line that says what is polled.
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0].find("READY=1"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("STATUS=polling 1 device on 1 bus: "), std::string::npos) << first[0];
  // The records are written by then: ready means the outputs are open.
  EXPECT_NE(records().find("\"type\":\"record\""), std::string::npos);

  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("STOPPING=1") == 1; }));
  EXPECT_EQ(listener_.count("READY=1"), 1u);
  // Nothing is pinged once stopping was said.
  const std::vector<std::string> last = listener_.messages();
  EXPECT_NE(last.back().find("STOPPING=1"), std::string::npos) << last.back();
  EXPECT_EQ(host->err().find("sd_notify"), std::string::npos) << host->err();
}

TEST_F(ServiceNotify, WithoutAWatchdogNoPingIsSent) {
  ASSERT_TRUE(listener_.bound());
  const std::unique_ptr<HostProcess> host =
      run(simulator_config(), Manager::notify, {"--rounds", "3"});
  EXPECT_EQ(host->wait(), 0) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("STOPPING=1") == 1; })) << host->err();
  EXPECT_EQ(listener_.count("READY=1"), 1u);
  EXPECT_EQ(listener_.count("WATCHDOG=1"), 0u);
}

TEST_F(ServiceNotify, OutsideAServiceManagerNothingIsSent) {
  ASSERT_TRUE(listener_.bound());
  const std::unique_ptr<HostProcess> host =
      run(simulator_config(), Manager::none, {"--rounds", "3"});
  EXPECT_EQ(host->wait(), 0) << host->err();
  EXPECT_NE(records().find("\"type\":\"record\""), std::string::npos);
  EXPECT_TRUE(listener_.messages().empty());
}

TEST_F(ServiceNotify, AStuckBusWithholdsTheWatchdogPing) {
  ASSERT_TRUE(listener_.bound());
  const std::string config =
      std::string("{\"plugin\": \"") + SMD_TEST_PLUGIN_DIR +
      "/stuck_device_plugin.so\", \"devices\": [{\"dataId\": 4, \"transport\": {\"kind\": "
      "\"simulator\", \"registers\": \"" +
      kRegisters +
      "\", \"baud\": 9600, \"timeoutMs\": 50, \"retries\": 0}, \"pollIntervalMs\": 50, "
      "\"offlineRetryMs\": 50}]}";
  const std::unique_ptr<HostProcess> host = run(config, Manager::notify_and_watchdog);
  ASSERT_TRUE(eventually([&] { return listener_.count("READY=1") == 1; })) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("stuck bus") >= 1; })) << host->err();
  const std::size_t pings = listener_.count("WATCHDOG=1");
  // An absence takes a span to show: half a second is more than two ping
  // intervals, and none came.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(listener_.count("WATCHDOG=1"), pings);
  EXPECT_NE(host->err().find("withholding the watchdog ping"), std::string::npos) << host->err();
  EXPECT_NE(host->err().find("no round finished for"), std::string::npos) << host->err();
}

// Under a real systemd (the machine runs one): the unit's notify protocol as
// systemd itself reads it.
TEST_F(ServiceNotify, UnderSystemdTheServiceBecomesActiveWithItsStatus) {
  if (::access("/run/systemd/system", F_OK) != 0 ||
      std::system("command -v systemd-run >/dev/null") != 0) {
    GTEST_SKIP() << "no running systemd on this machine";
  }
  const TempFolder& folder = folder_;
  const std::string unit = "smd-host-notify-test-" + std::to_string(::getpid());
  const std::string config = folder.write("host.json", simulator_config());
  const std::string start = "systemd-run --quiet --unit=" + unit +
                            " -p Type=notify -p WatchdogSec=10 " SMD_HOST_EXECUTABLE
                            " run --config " +
                            config + " --records /dev/null";
  ASSERT_EQ(std::system(start.c_str()), 0);
  const std::string status_file = folder.file("status.txt");
  const bool active = eventually([&] {
    std::system(
        ("systemctl show -p ActiveState -p StatusText " + unit + " >" + status_file).c_str());
    const std::string status = read_file(status_file);
    return status.find("ActiveState=active") != std::string::npos &&
           status.find("StatusText=polling 1 device") != std::string::npos;
  });
  std::system(("systemctl stop " + unit).c_str());
  EXPECT_TRUE(active) << read_file(status_file);
}

// Standard error's lines but the device's own console text (held until the
// device log would have opened, or the console of a check), which is the
// device's, not a diagnostic.
std::vector<std::string> diagnostics_of(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("InitSetting ", 0) == 0 || line.rfind("rvSize is ", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// In the child: JOURNAL_STREAM names its standard error, as systemd sets it
// for a service whose output goes to the journal.
void journal_on_stderr() {
  struct stat info {};
  ::fstat(STDERR_FILENO, &info);
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
}

// A JOURNAL_STREAM inherited from a parent whose stderr was the journal
// names another stream than this stderr: not the journal.
void journal_elsewhere() { ::setenv("JOURNAL_STREAM", "1:2", 1); }

// Diagnostics of a run that warns (nothing to restore), reports its summary
// and fails (the history cannot be opened on the second run); the devices'
// console text goes to its own file.
std::vector<std::string> diagnostic_lines(bool stderr_is_journal) {
  TempFolder folder("smd-levels");
  const std::string config = folder.write("host.json", simulator_config());
  const std::function<void()> journal = journal_on_stderr;
  const std::function<void()> elsewhere = journal_elsewhere;
  std::string err;
  {
    HostProcess host(folder,
                     {"run", "--config", config, "--rounds", "2", "--history",
                      folder.file("history.db"), "--restore", "--records",
                      folder.file("records.jsonl"), "--device-log", folder.file("device.log")},
                     stderr_is_journal ? journal : elsewhere);
    EXPECT_EQ(host.wait(), 0) << host.err();
    err = host.err();
  }
  {
    HostProcess host(folder,
                     {"run", "--config", config, "--history", folder.file("no/such.db"),
                      "--device-log", folder.file("device.log")},
                     stderr_is_journal ? journal : elsewhere);
    EXPECT_EQ(host.wait(), 2) << host.err();
    err += host.err();
  }
  return diagnostics_of(err);
}

// The level word after "2026-12-18T16:00:58.123+01:00 ", or "" when the line
// does not start with such a time.
std::string level_after_time(const std::string& line) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd ";
  if (line.size() <= shape.size()) return "";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    const bool fits = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                      : shape[i] == '+' ? c == '+' || c == '-'
                                        : c == shape[i];
    if (!fits) return "";
  }
  const std::size_t end = line.find(' ', shape.size());
  if (end == std::string::npos || end + 1 == line.size()) return "";
  const std::string level = line.substr(shape.size(), end - shape.size());
  const bool known = level == "error" || level == "warn" || level == "info" || level == "debug";
  return known ? level : "";
}

TEST(DiagnosticLevels, EveryLineCarriesItsTimeAndLevelWord) {
  const std::vector<std::string> lines = diagnostic_lines(false);
  std::map<std::string, std::string> by_level;
  for (const std::string& line : lines) {
    const std::string level = level_after_time(line);
    ASSERT_FALSE(level.empty()) << line;
    by_level[level] += line + "\n";
  }
  EXPECT_NE(by_level["warn"].find("no saved record"), std::string::npos) << by_level["warn"];
  EXPECT_NE(by_level["info"].find("device 7: 2 rounds completed"), std::string::npos)
      << by_level["info"];
  EXPECT_NE(by_level["error"].find("smd-host run: "), std::string::npos) << by_level["error"];
}

TEST(DiagnosticLevels, IntoTheJournalEveryLineCarriesItsPriority) {
  const std::vector<std::string> lines = diagnostic_lines(true);
  std::map<char, std::string> by_priority;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
    by_priority[line[1]] += line + "\n";
  }
  // sd-daemon.h's SD_ERR, SD_WARNING and SD_INFO.
  EXPECT_NE(by_priority['4'].find("no saved record"), std::string::npos) << by_priority['4'];
  EXPECT_NE(by_priority['6'].find("<6>device 7: 2 rounds completed"), std::string::npos)
      << by_priority['6'];
  EXPECT_NE(by_priority['3'].find("<3>smd-host run: "), std::string::npos) << by_priority['3'];
}

// The other commands' diagnostics: their refusals and failures, a check's
// account of its config, the simulator's address and its summary.
struct CommandDiagnostic {
  const char* name;
  std::vector<std::string> args;
  int status;
  // Until its address is announced, then SIGTERM.
  bool serve;
  // The level of the line holding each text.
  std::vector<std::pair<std::string, std::string>> expected;
};

std::vector<CommandDiagnostic> command_diagnostics(const TempFolder& folder) {
  const std::string unreachable = folder.write(
      "unreachable.json",
      std::string("{\"plugin\": \"") + SMD_PLUGIN_PATH +
          "\", \"devices\": [{\"dataId\": 4, \"transport\": {\"kind\": \"tcp\", \"host\": "
          "\"127.0.0.1\", \"port\": 1, \"slave\": 1, \"timeoutMs\": 200}, \"pollIntervalMs\": "
          "50, \"setting\": {\"appSetting\": {\"b_mode\": \"1\"}}}]}");
  return {
      {"history of a missing database",
       {"history", "--db", folder.file("missing.db")},
       2,
       false,
       {{"error", "missing.db"}}},
      {"simulate with a probability above 1",
       {"simulate", "--registers", kRegisters, "--tcp", "127.0.0.1:0", "--no-answer", "2"},
       2,
       false,
       {{"error", "simulate: "}}},
      {"simulate until stopped",
       {"simulate", "--registers", kRegisters, "--tcp", "127.0.0.1:0"},
       0,
       true,
       {{"info", "simulate: QV520 slave 1 on tcp 127.0.0.1:"},
        {"info", "simulate: stopped after "}}},
      {"read from a port nothing listens on",
       {"read", "--tcp", "127.0.0.1:1", "--slave", "1", "--address", "0", "--count", "1"},
       1,
       false,
       {{"error", "smd-host read: "}}},
      {"read without an address",
       {"read", "--tcp", "127.0.0.1:1", "--slave", "1", "--count", "1"},
       2,
       false,
       {{"error", "see smd-host read --help"}}},
      {"check of an unreachable device",
       {"check", "--config", unreachable, "--no-trace"},
       1,
       false,
       {{"info", "check: config " + unreachable + ": 1 device(s)"}}},
      {"check of a missing config",
       {"check", "--config", folder.file("missing.json")},
       2,
       false,
       {{"error", "smd-host check: "}}},
  };
}

// The diagnostics of `c`, run with `in_child` setting JOURNAL_STREAM.
std::vector<std::string> diagnostics_of(const TempFolder& folder, const CommandDiagnostic& c,
                                        const std::function<void()>& in_child) {
  HostProcess host(folder, c.args, in_child);
  if (c.serve) {
    EXPECT_TRUE(eventually([&] { return host.err().find(" on tcp ") != std::string::npos; }))
        << c.name << ": " << host.err();
    host.signal(SIGTERM);
  }
  EXPECT_EQ(host.wait(), c.status) << c.name << ": " << host.out() << host.err();
  return diagnostics_of(host.err());
}

std::vector<std::string>::const_iterator line_holding(const std::vector<std::string>& lines,
                                                      const std::string& text) {
  return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

TEST(DiagnosticLevels, EveryCommandsLinesCarryTheirTimeAndLevelWord) {
  TempFolder folder("smd-levels");
  for (const CommandDiagnostic& c : command_diagnostics(folder)) {
    const std::vector<std::string> lines = diagnostics_of(folder, c, journal_elsewhere);
    for (const std::string& line : lines) {
      EXPECT_FALSE(level_after_time(line).empty()) << c.name << ": " << line;
    }
    for (const auto& [level, text] : c.expected) {
      const auto at = line_holding(lines, text);
      ASSERT_NE(at, lines.end()) << c.name << ": no line holds \"" << text << "\"";
      EXPECT_EQ(level_after_time(*at), level) << c.name << ": " << *at;
    }
  }
}

TEST(DiagnosticLevels, IntoTheJournalEveryCommandsLinesCarryTheirPriority) {
  // sd-daemon.h's SD_ERR, SD_WARNING and SD_INFO.
  const std::map<std::string, std::string> priority = {
      {"error", "<3>"}, {"warn", "<4>"}, {"info", "<6>"}};
  TempFolder folder("smd-levels");
  for (const CommandDiagnostic& c : command_diagnostics(folder)) {
    const std::vector<std::string> lines = diagnostics_of(folder, c, journal_on_stderr);
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << c.name << ": " << line;
    }
    for (const auto& [level, text] : c.expected) {
      const auto at = line_holding(lines, text);
      ASSERT_NE(at, lines.end()) << c.name << ": no line holds \"" << text << "\"";
      EXPECT_EQ(at->substr(0, 3), priority.at(level)) << c.name << ": " << *at;
    }
  }
}

#endif

// A reload hands the monitor the new buses: systemd sees RELOADING, then
// READY with the new set, and the devices watched before may go at once (a
// sanitizer build catches a look at them afterwards).
TEST(ServiceMonitorReload, TheNewBusesReplaceTheOldOnesBetweenReloadingAndReady) {
  TempFolder folder("smd-monitor");
  NotifyListener listener(folder.file("notify.sock"));
  ASSERT_TRUE(listener.bound());
  ::setenv("NOTIFY_SOCKET", folder.file("notify.sock").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "100000", 1);
  DeviceConfig config;
  auto before = std::make_unique<PolledDevice>();
  before->config = &config;
  PolledDevice kept, added;
  kept.config = added.config = &config;
  {
    smd_runtime::ServiceMonitor monitor(
        {{"TCP 127.0.0.1:502", {before.get(), &kept}, milliseconds(60000)}}, std::nullopt);
    monitor.ready();
    ASSERT_TRUE(eventually([&] { return listener.count("WATCHDOG=1") >= 2; }));
    monitor.reloading();
    monitor.reloaded({{"TCP 127.0.0.1:502", {&kept}, milliseconds(60000)},
                      {"TCP 127.0.0.1:503", {&added}, milliseconds(60000)}});
    before.reset();
    const std::size_t pings = listener.count("WATCHDOG=1");
    ASSERT_TRUE(eventually([&] { return listener.count("WATCHDOG=1") >= pings + 2; }));
    monitor.stopping();
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(eventually([&] { return listener.count("STOPPING=1") == 1; }));
  std::vector<std::string> order;
  for (const std::string& m : listener.messages()) {
    if (m.find("WATCHDOG=1") == std::string::npos) order.push_back(m);
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_NE(order[0].find("READY=1\nSTATUS=polling 2 devices on 1 bus: "), std::string::npos)
      << order[0];
  EXPECT_NE(order[1].find("RELOADING=1\nMONOTONIC_USEC="), std::string::npos) << order[1];
  EXPECT_NE(order[2].find("READY=1\nSTATUS=polling 2 devices on 2 buses: "), std::string::npos)
      << order[2];
  EXPECT_NE(order[3].find("STOPPING=1"), std::string::npos) << order[3];
}

// The watchdog's judgement itself, on a clock the test moves.
class BusProgressTest : public testing::Test {
 protected:
  BusProgressTest() {
    config_.poll_interval_ms = 1000;
    config_.offline_retry_ms = 10000;
    device_.config = &config_;
  }
  WatchedBus bus(milliseconds bound) { return {"TCP 127.0.0.1:502", {&device_}, bound}; }

  DeviceConfig config_;
  PolledDevice device_;
  BusProgress::Clock::time_point t0_ = BusProgress::Clock::now();
};

TEST_F(BusProgressTest, ABusWhoseCounterMovesIsNeverStalled) {
  BusProgress progress({bus(milliseconds(100))}, std::nullopt, t0_);
  for (int i = 1; i <= 10; ++i) {
    device_.stats.add_failed(smd_runtime::FailureCause::timeout);
    EXPECT_TRUE(progress.stalled(t0_ + milliseconds(90 * i)).empty()) << i;
  }
}

TEST_F(BusProgressTest, ABusWhoseCounterStandsPastItsBoundIsNamed) {
  BusProgress progress({bus(milliseconds(100))}, std::nullopt, t0_);
  device_.stats.add_completed(milliseconds(1));
  EXPECT_TRUE(progress.stalled(t0_ + milliseconds(50)).empty());
  EXPECT_TRUE(progress.stalled(t0_ + milliseconds(150)).empty());  // 100 ms since it moved
  const std::vector<std::string> stuck = progress.stalled(t0_ + milliseconds(1200));
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_NE(stuck[0].find("TCP 127.0.0.1:502: no round finished for 1 s"), std::string::npos)
      << stuck[0];
}

TEST_F(BusProgressTest, ABusThatMadeItsRoundsHasFinishedNotStalled) {
  BusProgress progress({bus(milliseconds(100))}, 2, t0_);
  device_.stats.add_completed(milliseconds(1));
  device_.stats.add_completed(milliseconds(1));
  EXPECT_TRUE(progress.stalled(t0_ + std::chrono::hours(1)).empty());
}

TEST_F(BusProgressTest, TheBoundCoversTheLongestIntervalAndEveryDevicesWorstRound) {
  DeviceConfig slow = config_;
  slow.transport.timeout_ms = 2000;
  slow.transport.retries = 3;
  const milliseconds one = smd_runtime::bus_stall_bound({&config_});
  // Offline retries every 10 s: a healthy bus may be quiet that long.
  EXPECT_GT(one, milliseconds(config_.offline_retry_ms));
  // Each read of the slow device may take 4 attempts of 2 s.
  const milliseconds two = smd_runtime::bus_stall_bound({&config_, &slow});
  EXPECT_GE(two - one, milliseconds(4 * 2000 * smd_runtime::kReadsPerRoundBound));
  EXPECT_EQ(smd_runtime::bus_stall_bound({&config_}, 3) - smd_runtime::kStallSlack,
            3 * (one - smd_runtime::kStallSlack));
}

}  // namespace
