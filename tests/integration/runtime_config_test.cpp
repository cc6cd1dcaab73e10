// Start-up checks of `smd-host run`: the config is refused with the file,
// the key path or the line and column, and bad input of any kind ends with
// exit status 2 before any database is created.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "base/errors.h"
#include "support/host_process.h"

namespace {

using smd_runtime::ConfigError;
using smd_runtime::load_config;

// The path is pasted into JSON text without escaping, so it must hold no quote or backslash.
std::string plugin_path() { return SMD_PLUGIN_PATH; }

// A valid config whose first device's body can be swapped for a test.
std::string config_with_device(const std::string& device) {
  return "{\"plugin\": \"" + plugin_path() + "\", \"devices\": [" + device + "]}";
}
// Leaves out the slave and the timings, so the defaults apply to them.
const char* const kTcpDevice =
    R"({"dataId": 7, "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1502}})";

// Writes the text as host.json in a fresh folder, loads it and hands back the refusal's message.
// Only ConfigError is caught; another exception leaves the helper and fails the test that called
// it.
std::string config_error(const std::string& text) {
  TempFolder folder;
  const std::string path = folder.write("host.json", text);
  try {
    load_config(path);
  } catch (const ConfigError& e) {
    return e.what();
  }
  // Contains neither an expected fragment nor the file name, so a config that was wrongly accepted
  // fails both checks of the caller and shows up as such in the output.
  return "(accepted)";
}

// One row of the table: a text to load and a fragment its message must hold. The fragment may
// leave out details such as the exact column.
struct RefusedConfig {
  const char* name;
  std::string text;
  std::string expected;  // part of the message
};

TEST(RuntimeConfig, RefusesBadInputNamingWhereItIs) {
  // 200 arrays inside each other, closed correctly, so only the depth can be the reason for the
  // refusal.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const RefusedConfig cases[] = {
      {"syntax error", "{\"plugin\": \"a.so\",\n  \"devices\": [ {\"dataId\": 7,, } ]}",
       "line 2, column 29"},
      {"trailing text", config_with_device(kTcpDevice) + " {}", "line 1, column"},
      {"comment", "// note\n" + config_with_device(kTcpDevice), "line 1, column 1"},
      {"duplicate key", "{\"plugin\": \"a.so\", \"plugin\": \"b.so\", \"devices\": []}",
       "Duplicate key"},
      {"deep nesting", "{\"plugin\": \"a.so\", \"devices\": " + deep + "}", "nested deeper than"},
      {"root not an object", "[1, 2]", "(top level): expected an object"},
      {"unknown top key",
       "{\"plugin\": \"a.so\", \"plugins\": 1, \"devices\": [" + std::string(kTcpDevice) + "]}",
       "(top level): unknown key \"plugins\""},
      {"no devices", "{\"plugin\": \"a.so\", \"devices\": []}",
       "devices: expected a non-empty array"},
      {"missing plugin", "{\"devices\": [" + std::string(kTcpDevice) + "]}", "plugin: missing"},
      {"unknown device key", config_with_device(R"({"dataId": 7, "pollInterval": 5,
          "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1502}})"),
       "devices[0]: unknown key \"pollInterval\""},
      {"serial key on tcp", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "tcp", "host": "h", "port": 1502, "baud": 9600}})"),
       "devices[0].transport: unknown key \"baud\""},
      {"baud as text", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "rtu", "port": "/dev/ttyUSB0", "baud": "9600"}})"),
       "devices[0].transport.baud: expected a positive integer"},
      {"negative baud", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "rtu", "port": "/dev/ttyUSB0", "baud": -1}})"),
       "devices[0].transport.baud: expected a positive integer"},
      {"fractional timeout", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "tcp", "host": "h", "port": 1502, "timeoutMs": 2.5}})"),
       "devices[0].transport.timeoutMs: expected a positive integer of milliseconds"},
      {"parity", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "rtu", "port": "/dev/ttyUSB0", "parity": "X"}})"),
       "devices[0].transport.parity"},
      {"rts", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "rtu", "port": "/dev/ttyUSB0", "rts": true}})"),
       "devices[0].transport.rts: expected a string"},
      {"rs485 as number", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "rtu", "port": "/dev/ttyUSB0", "rs485": 1}})"),
       "devices[0].transport.rs485: expected true or false"},
      {"unknown kind", config_with_device(R"({"dataId": 7, "transport": {"kind": "udp"}})"),
       "devices[0].transport.kind: expected \"rtu\", \"tcp\" or \"simulator\""},
      {"tcp port range", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "tcp", "host": "h", "port": 70000}})"),
       "devices[0].transport.port: expected a TCP port"},
      {"data id zero", config_with_device(R"({"dataId": 0,
          "transport": {"kind": "tcp", "host": "h", "port": 1}})"),
       "devices[0].dataId"},
      {"data id twice",
       "{\"plugin\": \"a.so\", \"devices\": [" + std::string(kTcpDevice) + ", " +
           std::string(kTcpDevice) + "]}",
       "devices[1].dataId: data id 7 is already used by devices[0]"},
      {"setting not an object", config_with_device(R"({"dataId": 7, "setting": [1],
          "transport": {"kind": "tcp", "host": "h", "port": 1}})"),
       "devices[0].setting: expected an object"},
      {"unknown signal", config_with_device(R"({"dataId": 7, "signals": {"val_0600": {}},
          "transport": {"kind": "tcp", "host": "h", "port": 1}})"),
       "devices[0].signals: unknown key \"val_0600\""},
      {"signal limit as text", config_with_device(R"({"dataId": 7,
          "signals": {"val_0500": {"high": "10"}},
          "transport": {"kind": "tcp", "host": "h", "port": 1}})"),
       "devices[0].signals.val_0500.high: expected a number"},
      {"low above high", config_with_device(R"({"dataId": 7,
          "signals": {"val_0502": {"high": 1, "low": 2}},
          "transport": {"kind": "tcp", "host": "h", "port": 1}})"),
       "devices[0].signals.val_0502: \"low\" is above \"high\""},
      {"slave twice on a simulator line",
       R"({"plugin": "a.so", "devices": [
          {"dataId": 7, "transport": {"kind": "simulator", "registers": "r.json", "line": "a"}},
          {"dataId": 8, "transport": {"kind": "simulator", "registers": "r.json", "line": "b"}},
          {"dataId": 9, "transport": {"kind": "simulator", "registers": "r.json", "line": "a"}}]})",
       "devices[2].transport.slave: slave 1 on simulator line \"a\" is already served by "
       "devices[0]"},
      {"empty simulator line", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "simulator", "registers": "r.json", "line": ""}})"),
       "devices[0].transport.line: expected a non-empty string"},
      {"line on a serial port", config_with_device(R"({"dataId": 7,
          "transport": {"kind": "rtu", "port": "/dev/ttyUSB0", "line": "a"}})"),
       "devices[0].transport: unknown key \"line\""},
  };
  for (const RefusedConfig& c : cases) {
    const std::string message = config_error(c.text);
    // A search for a fragment, not a comparison, so the wording around it may change without
    // touching the table.
    EXPECT_NE(message.find(c.expected), std::string::npos)
        << c.name << ": expected \"" << c.expected << "\" in: " << message;
    // Holds for every row: whatever the fault is, the message must also tell which file it is in.
    EXPECT_NE(message.find("host.json"), std::string::npos) << c.name << ": " << message;
  }
}

TEST(RuntimeConfig, RefusesFilesThatAreHugeOrMissing) {
  TempFolder folder;
  // The plug-in value alone is kMaxConfigBytes long, and the 14 characters of JSON around it push
  // the file over the limit. The text is otherwise well formed, so its size is what gets it
  // refused.
  const std::string huge = folder.write(
      "huge.json", "{\"plugin\": \"" + std::string(smd_runtime::kMaxConfigBytes, 'a') + "\"}");
  // The inner handler checks the message and throws again, because EXPECT_THROW sees only the type
  // and needs the exception to leave the statement.
  EXPECT_THROW(
      try { load_config(huge); } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
        throw;
      },
      ConfigError);
  // A file that cannot be found is reported with the same exception type as one with bad content,
  // so a caller needs one handler for both.
  EXPECT_THROW(load_config(folder.file("absent.json")), ConfigError);
}

// Three devices cover three situations: the first gives only what it must and shows the defaults,
// the second overrides timings and signals on a simulator, and the third sets every serial option
// to something other than its default.
TEST(RuntimeConfig, FillsDefaultsAndResolvesPathsAgainstTheConfigFolder) {
  TempFolder folder;
  const std::string path = folder.write("host.json", R"({"plugin": "lib/qv520.so", "devices": [
      {"dataId": 7, "transport": {"kind": "rtu", "port": "/dev/ttyUSB0"}},
      {"dataId": 8, "pollIntervalMs": 250, "offlineAfterFailures": 5, "offlineRetryMs": 60000,
       "transport": {"kind": "simulator", "registers": "regs.json", "retries": 0,
                     "pauseBetweenRequestsMs": 3, "pauseAfterConnectMs": 4, "timeoutMs": 80},
       "signals": {"val_0504": {"deadband": 0.25, "low": -5}},
       "setting": {"appSetting": {"b_mode": "3"}}},
      {"dataId": 9, "transport": {"kind": "rtu", "port": "/dev/ttyS1", "baud": 19200,
       "parity": "E", "dataBits": 7, "stopBits": 2, "rs485": true, "rts": "down"}}]})");
  const smd_runtime::HostConfig config = load_config(path);
  // A relative path is taken from the folder of host.json, not from the working directory of the
  // process, so the result does not depend on where the host is started.
  EXPECT_EQ(config.plugin, folder.file("lib/qv520.so"));
  // ASSERT, because the references below would index past the end of a shorter list.
  ASSERT_EQ(config.devices.size(), 3u);

  const smd_runtime::DeviceConfig& rtu = config.devices[0];
  EXPECT_FALSE(rtu.transport.baud.has_value());  // the device's own speed, known later
  EXPECT_EQ(rtu.transport.parity, 'N');
  EXPECT_EQ(rtu.transport.data_bits, 8);
  EXPECT_EQ(rtu.transport.stop_bits, 1);
  EXPECT_EQ(rtu.transport.slave, 1);
  EXPECT_EQ(rtu.transport.timeout_ms, 500);
  EXPECT_EQ(rtu.transport.retries, 1);
  EXPECT_EQ(rtu.transport.pause_between_requests_ms, 0);
  EXPECT_EQ(rtu.transport.pause_after_connect_ms, 0);
  EXPECT_FALSE(rtu.transport.rs485);
  EXPECT_EQ(rtu.transport.rts, smd_runtime::RtsMode::none);
  EXPECT_EQ(rtu.poll_interval_ms, 1000);
  EXPECT_EQ(rtu.offline_after_failures, 3);
  EXPECT_EQ(rtu.offline_retry_ms, 10000);
  // An omitted setting is still an empty object and not null, so code that looks up members in it
  // needs no special case.
  EXPECT_TRUE(rtu.setting.isObject());
  EXPECT_TRUE(rtu.signals.empty());

  const smd_runtime::DeviceConfig& sim = config.devices[1];
  EXPECT_EQ(sim.transport.kind, smd_runtime::TransportKind::simulator);
  // The register file is resolved against the config's folder in the same way as the plug-in.
  EXPECT_EQ(sim.transport.registers, folder.file("regs.json"));
  // Zero is a valid number of retries and must not be mistaken for "not given", which would yield
  // the default of 1.
  EXPECT_EQ(sim.transport.retries, 0);
  EXPECT_EQ(sim.transport.pause_between_requests_ms, 3);
  EXPECT_EQ(sim.transport.pause_after_connect_ms, 4);
  EXPECT_EQ(sim.transport.timeout_ms, 80);
  EXPECT_EQ(sim.poll_interval_ms, 250);
  EXPECT_EQ(sim.offline_after_failures, 5);
  EXPECT_EQ(sim.offline_retry_ms, 60000);
  EXPECT_EQ(sim.setting["appSetting"]["b_mode"].asString(), "3");
  ASSERT_EQ(sim.signals.count("val_0504"), 1u);
  // 0.25 and -5 have exact float values, so comparing for equality is sound here; a limit such as
  // 0.1 would need the float literal to match the conversion.
  EXPECT_EQ(sim.signals.at("val_0504").deadband, 0.25f);
  EXPECT_EQ(sim.signals.at("val_0504").low, -5.0f);
  // A limit that is not named stays empty instead of becoming 0, which would be a real limit.
  EXPECT_FALSE(sim.signals.at("val_0504").high.has_value());

  const smd_runtime::TransportConfig& line = config.devices[2].transport;
  EXPECT_EQ(line.baud, 19200);
  EXPECT_EQ(line.parity, 'E');
  EXPECT_EQ(line.data_bits, 7);
  EXPECT_EQ(line.stop_bits, 2);
  EXPECT_TRUE(line.rs485);
  EXPECT_EQ(line.rts, smd_runtime::RtsMode::down);
}

#ifdef SMD_HOST_EXECUTABLE

// The result of one run of the host. The status stays -1 when the process did not exit by itself,
// for instance when a signal ended it, so a crash cannot pass for an expected exit status.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the host through the shell and waits for it to end. Both output streams go to files in the
// folder, which each run overwrites, so out.txt has to be read before the next call.
Outcome run_host(const TempFolder& folder, const std::string& arguments) {
  // The single quotes keep paths with spaces whole, but a path with a single quote in it would end
  // the quoting early. The arguments are passed as they are, so callers quote their own paths.
  const std::string command = std::string("'") + SMD_HOST_EXECUTABLE + "' " + arguments + " >'" +
                              folder.file("out.txt") + "' 2>'" + folder.file("err.txt") + "'";
  const int raw = std::system(command.c_str());
  Outcome outcome;
  // The raw value of std::system is a wait status: exit status 2 is not the number 2 in it until
  // WEXITSTATUS takes it out.
  if (WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
  outcome.err = read_file(folder.file("err.txt"));
  return outcome;
}

// One start that must fail. An extra argument of "--restore-only" is a marker for the loop below
// and is never passed to the host.
struct BadStart {
  const char* name;
  std::string config;      // written to host.json
  std::string extra_args;  // after --config and --history
  std::string expected;    // part of stderr
};

// Every kind of bad input stops the run before the history database exists.
TEST(RuntimeConfig, BadInputExitsWithStatusTwoAndNoDatabase) {
  TempFolder folder;
  // The file exists and has the right ending but is no ELF library, which separates "cannot be
  // loaded" from "cannot be found".
  const std::string not_a_library = folder.write("notes.so", "not a shared object");
  // A real shared library of this build that loads but lacks the entry point, so the run gets past
  // loading and fails at the lookup.
  const std::string no_entry = std::string(SMD_BUILD_DIR) + "/libsmdhost.so";
  const std::string tcp_device =
      R"({"dataId": 7, "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1}})";
  auto with_plugin = [&](const std::string& plugin) {
    return "{\"plugin\": \"" + plugin + "\", \"devices\": [" + tcp_device + "]}";
  };
  // The rows go from faults in the text, through loading the plug-in, to what the device and the
  // simulator refuse. The setting and register rows use the real plug-in, because with a broken
  // one the run would end before reaching them.
  const BadStart cases[] = {
      {"syntax error", "{\"plugin\": ", "", "line 1, column"},
      {"unknown key", "{\"plugin\": \"a.so\", \"device\": []}", "", "unknown key \"device\""},
      {"missing plug-in file", with_plugin(folder.file("absent.so")), "",
       "plug-in " + folder.file("absent.so") + " does not load"},
      {"not a library", with_plugin(not_a_library), "", "notes.so does not load"},
      {"no get_providers", with_plugin(no_entry), "", "has no entry \"get_providers\""},
      {"setting the device refuses",
       config_with_device(R"({"dataId": 7, "setting": {"appSetting": {"b_mode": {"x": 1}}},
           "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1}})"),
       "", "devices[0].setting: device 7 did not accept it"},
      {"registers file missing",
       config_with_device(
           R"({"dataId": 7, "transport": {"kind": "simulator", "registers": "none.json"}})"),
       "", "none.json"},
      {"restore without history", with_plugin(plugin_path()), "--restore-only",
       "--restore needs --history"},
  };
  // All rows share one folder, so host.json and the error text are replaced each time, while the
  // database path stays the same and must stay absent throughout.
  for (const BadStart& c : cases) {
    const std::string db = folder.file("history.db");
    folder.write("host.json", c.config);
    std::string args = "run --config '" + folder.file("host.json") + "'";
    // This row has to run without --history, since the missing option is the fault being tested;
    // the other rows name a database so that its absence afterwards means something.
    if (c.extra_args == "--restore-only") {
      args += " --restore";
    } else {
      args += " --history '" + db + "'" + c.extra_args;
    }
    // One round bounds the run, so a row that is wrongly accepted ends as a failed check instead
    // of polling on.
    const Outcome outcome = run_host(folder, args + " --rounds 1");
    EXPECT_EQ(outcome.status, 2) << c.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.expected), std::string::npos)
        << c.name << ": expected \"" << c.expected << "\" in: " << outcome.err;
    // Exactly one newline: the user gets a single line that gives the cause, with no second report
    // of the same fault from an outer layer.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1)
        << c.name << ": " << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << c.name << ": a database was created";
  }
}

TEST(RuntimeConfig, EveryCommandHasHelp) {
  TempFolder folder;
  // The names end in a space because "--help" is appended directly; the empty one asks the program
  // itself.
  for (const char* command : {"", "run ", "simulate ", "history "}) {
    const Outcome outcome = run_host(folder, std::string(command) + "--help");
    EXPECT_EQ(outcome.status, 0) << command;
    EXPECT_NE(read_file(folder.file("out.txt")).find("Usage"), std::string::npos) << command;
  }
  // Wrong use of the command line ends with the same status 2 as a bad config, so a script can
  // treat both alike.
  EXPECT_EQ(run_host(folder, "").status, 2);
  EXPECT_EQ(run_host(folder, "run").status, 2);  // --config is required
  EXPECT_EQ(run_host(folder, "run --config x --rounds 0").status, 2);
}

#endif

}  // namespace
