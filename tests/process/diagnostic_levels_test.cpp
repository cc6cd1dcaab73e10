// The level every diagnostic line of every command carries: the local time
// and the level's word, or the journal's priority prefix when standard error
// is the journal (JOURNAL_STREAM names it, as systemd sets it).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using host_config::tcp;

const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

// One simulator device polled every 50 ms.
std::string simulator_config() {
  HostConfig config;
  config.add(device(7, simulator(kRegisters), 50))["transport"]["timeoutMs"] = 200;
  return config.text();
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

// JOURNAL_STREAM naming smd-host's standard error, as systemd sets it for a
// service whose output goes to the journal: the file the child's standard
// error will be (host-err.txt), made now so its inode is known; or, as a
// parent whose stderr was the journal leaves it, naming another stream.
ChildEnvironment journal_stream(const TempFolder& folder, bool on_stderr) {
  if (!on_stderr) return {{"JOURNAL_STREAM", "1:2"}};
  struct stat info {};
  ::stat(folder.write("host-err.txt", "").c_str(), &info);
  return {{"JOURNAL_STREAM", std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)}};
}

// Diagnostics of a run that warns (nothing to restore), reports its summary
// and fails (the history cannot be opened on the second run); the devices'
// console text goes to its own file.
std::vector<std::string> diagnostic_lines(bool stderr_is_journal) {
  TempFolder folder("smd-levels");
  const std::string config = folder.write("host.json", simulator_config());
  std::string err;
  {
    HostProcess host(folder,
                     {"run", "--config", config, "--rounds", "2", "--history",
                      folder.file("history.db"), "--restore", "--records",
                      folder.file("records.jsonl"), "--device-log", folder.file("device.log")},
                     journal_stream(folder, stderr_is_journal));
    EXPECT_EQ(host.wait(), 0) << host.err();
    err = host.err();
  }
  {
    HostProcess host(folder,
                     {"run", "--config", config, "--history", folder.file("no/such.db"),
                      "--device-log", folder.file("device.log")},
                     journal_stream(folder, stderr_is_journal));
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
  const bool known = level == "error" || level == "warn" || level == "notice" || level == "info" ||
                     level == "debug";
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
  HostConfig unreachable_config;
  unreachable_config.add(device(4, tcp("127.0.0.1", 1), 50))["transport"]["timeoutMs"] = 200;
  const std::string unreachable = unreachable_config.write(folder, "unreachable.json");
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

// The diagnostics of `c`, its standard error the journal or not.
std::vector<std::string> diagnostics_of(const TempFolder& folder, const CommandDiagnostic& c,
                                        bool stderr_is_journal) {
  HostProcess host(folder, c.args, journal_stream(folder, stderr_is_journal));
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
    const std::vector<std::string> lines = diagnostics_of(folder, c, false);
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
    const std::vector<std::string> lines = diagnostics_of(folder, c, true);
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

}  // namespace
