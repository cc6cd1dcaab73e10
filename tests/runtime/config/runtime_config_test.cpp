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

#include "base/errors.h"
#include "config/config.h"
#include "support/host_process.h"

namespace {

using smd_runtime::ConfigError;
using smd_runtime::load_config;

std::string plugin_path() { return SMD_PLUGIN_PATH; }

// A valid config whose first device's body can be swapped for a test.
std::string config_with_device(const std::string& device) {
  return "{\"plugin\": \"" + plugin_path() + "\", \"devices\": [" + device + "]}";
}

// tests/config_cases/: NAME.json is refused with a message holding the line
// in NAME.expected, and naming the file.
TEST(RuntimeConfig, RefusesEveryConfigInTheCaseFolder) {
  const std::filesystem::path folder = std::filesystem::path(SMD_SOURCE_DIR) / "tests/config_cases";
  int cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    ++cases;
    std::filesystem::path expected_file = entry.path();
    expected_file.replace_extension(".expected");
    std::string expected = read_file(expected_file.string());
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_FALSE(expected.empty()) << expected_file << " is missing or empty";

    std::string message = "(accepted)";
    try {
      load_config(entry.path().string());
    } catch (const ConfigError& e) {
      message = e.what();
    }
    const std::string name = entry.path().filename().string();
    EXPECT_NE(message.find(expected), std::string::npos)
        << name << ": expected \"" << expected << "\" in: " << message;
    EXPECT_NE(message.find(name), std::string::npos) << name << ": " << message;
  }
  EXPECT_GE(cases, 20) << "the case folder " << folder << " was not found whole";
}

TEST(RuntimeConfig, RefusesFilesThatAreHugeOrMissing) {
  TempFolder folder;
  const std::string huge = folder.write(
      "huge.json", "{\"plugin\": \"" + std::string(smd_runtime::kMaxConfigBytes, 'a') + "\"}");
  EXPECT_THROW(
      try { load_config(huge); } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
        throw;
      },
      ConfigError);
  EXPECT_THROW(load_config(folder.file("absent.json")), ConfigError);
}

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
  EXPECT_EQ(config.plugin, folder.file("lib/qv520.so"));
  ASSERT_EQ(config.devices.size(), 3u);

  const smd_runtime::DeviceConfig& rtu = config.devices[0];
  EXPECT_FALSE(rtu.transport.baud.has_value());  // the device's own speed, known later
  EXPECT_EQ(rtu.transport.serial.parity, 'N');
  EXPECT_EQ(rtu.transport.serial.data_bits, 8);
  EXPECT_EQ(rtu.transport.serial.stop_bits, 1);
  EXPECT_EQ(rtu.transport.slave, 1);
  EXPECT_EQ(rtu.transport.timeout_ms, 500);
  EXPECT_EQ(rtu.transport.retries, 1);
  EXPECT_EQ(rtu.transport.pause_between_requests_ms, 0);
  EXPECT_EQ(rtu.transport.pause_after_connect_ms, 0);
  EXPECT_FALSE(rtu.transport.serial.rs485);
  EXPECT_EQ(rtu.transport.serial.rts, smd_runtime::RtsMode::none);
  EXPECT_EQ(rtu.poll_interval_ms, 1000);
  EXPECT_EQ(rtu.offline_after_failures, 3);
  EXPECT_EQ(rtu.offline_retry_ms, 10000);
  EXPECT_TRUE(rtu.setting.isObject());
  EXPECT_TRUE(rtu.signals.empty());

  const smd_runtime::DeviceConfig& sim = config.devices[1];
  EXPECT_EQ(sim.transport.kind, smd_runtime::TransportKind::simulator);
  EXPECT_EQ(sim.transport.registers, folder.file("regs.json"));
  EXPECT_EQ(sim.transport.retries, 0);
  EXPECT_EQ(sim.transport.pause_between_requests_ms, 3);
  EXPECT_EQ(sim.transport.pause_after_connect_ms, 4);
  EXPECT_EQ(sim.transport.timeout_ms, 80);
  EXPECT_EQ(sim.poll_interval_ms, 250);
  EXPECT_EQ(sim.offline_after_failures, 5);
  EXPECT_EQ(sim.offline_retry_ms, 60000);
  EXPECT_EQ(sim.setting["appSetting"]["b_mode"].asString(), "3");
  ASSERT_EQ(sim.signals.count("val_0504"), 1u);
  EXPECT_EQ(sim.signals.at("val_0504").deadband, 0.25f);
  EXPECT_EQ(sim.signals.at("val_0504").low, -5.0f);
  EXPECT_FALSE(sim.signals.at("val_0504").high.has_value());

  const smd_runtime::TransportConfig& line = config.devices[2].transport;
  EXPECT_EQ(line.baud, 19200);
  EXPECT_EQ(line.serial.parity, 'E');
  EXPECT_EQ(line.serial.data_bits, 7);
  EXPECT_EQ(line.serial.stop_bits, 2);
  EXPECT_TRUE(line.serial.rs485);
  EXPECT_EQ(line.serial.rts, smd_runtime::RtsMode::down);
}

// Settings the plug-in reads with a meaning of its own stay accepted, and
// the host knows the mode the device will run in.
struct AcceptedSetting {
  const char* name;
  std::string setting;
  int b_mode;
  bool table;
  std::size_t entries;
};

class DeviceSettingTest : public testing::TestWithParam<AcceptedSetting> {};

TEST_P(DeviceSettingTest, IsAcceptedWithTheModeTheDeviceRunsIn) {
  const AcceptedSetting& c = GetParam();
  TempFolder folder;
  const std::string path = folder.write(
      "host.json",
      config_with_device(std::string(R"({"dataId": 7, "transport": {"kind": "tcp", "host": "h",
                       "port": 1, "slave": 0}, "setting": )") +
                         c.setting + "}"));
  smd_runtime::DeviceMode mode;
  ASSERT_NO_THROW(mode = load_config(path).devices.at(0).mode) << c.setting;
  EXPECT_EQ(mode.b_mode, c.b_mode);
  EXPECT_EQ(mode.threshold_table(), c.table);
  EXPECT_EQ(mode.threshold_entries, c.entries);
}

const char kOneEntry[] =
    R"("thresholdSetting": {"ua": {"SignalName": "Phase A voltage", "NMAlarmID": "0418001",
       "ID": "", "SignalNumber": "001"}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSettingTest,
    testing::Values(
        AcceptedSetting{"Empty", "{}", 1, false, 0},
        AcceptedSetting{"ModeAsText", R"({"appSetting": {"b_mode": "3"}})", 3, true, 0},
        AcceptedSetting{"ModeAsNumber", R"({"appSetting": {"b_mode": 3}})", 3, true, 0},
        AcceptedSetting{"ModeAsWholeReal", R"({"appSetting": {"b_mode": 3.0}})", 3, true, 0},
        AcceptedSetting{"ModeWithoutMeaning", R"({"appSetting": {"b_mode": 9}})", 9, false, 0},
        AcceptedSetting{"NegativeModeText", R"({"appSetting": {"b_mode": "-1"}})", -1, false, 0},
        AcceptedSetting{"TableInModeThree",
                        std::string(R"({"appSetting": {"b_mode": "3"}, )") + kOneEntry + "}", 3,
                        true, 1},
        AcceptedSetting{"TableIgnoredInModeOne",
                        std::string(R"({"appSetting": {"b_mode": "1"}, )") + kOneEntry + "}", 1,
                        false, 1}),
    [](const testing::TestParamInfo<AcceptedSetting>& param) { return param.param.name; });

// Comments are refused wherever they stand, but a comment's characters in a
// string are the string's.
TEST(RuntimeConfig, TakesCommentMarksInsideStringsAsText) {
  TempFolder folder;
  const std::string path = folder.write("host.json", R"({"plugin": "lib//qv520.so",
      "devices": [{"dataId": 7, "transport": {"kind": "tcp", "host": "h/*\"*/", "port": 1}}]})");
  const smd_runtime::HostConfig config = load_config(path);
  EXPECT_EQ(config.plugin, folder.file("lib//qv520.so"));
  EXPECT_EQ(config.devices.at(0).transport.host, "h/*\"*/");
}

// MQTT names must be UTF-8: what libmosquitto would refuse at the first
// connection is refused with the key instead.
TEST(RuntimeConfig, RefusesTopicTextThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string prefix;
    bool accepted;
  };
  const Case cases[] = {
      {"ascii", "plant/north", true},
      {"two-byte", "anl\xC3\xA4ge", true},
      {"four-byte", "site\xF0\x9F\x8F\xAD", true},
      {"overlong slash", "a\xC0\xAF", false},
      {"surrogate", "a\xED\xA0\x80", false},
      {"cut short", "a\xE2\x82", false},
      {"above U+10FFFF", "a\xF4\x90\x80\x80", false},
      {"lone continuation", "a\x80", false},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const std::string path =
        folder.write("host.json",
                     "{\"plugin\": \"p.so\", \"devices\": [{\"dataId\": 7, \"transport\": "
                     "{\"kind\": \"tcp\", \"host\": \"h\", \"port\": 1}}], \"publish\": {\"mqtt\": "
                     "{\"host\": \"127.0.0.1\", \"topicPrefix\": \"" +
                         c.prefix + "\"}}}");
    std::string message = "(accepted)";
    try {
      load_config(path);
    } catch (const ConfigError& e) {
      message = e.what();
    }
    if (c.accepted) {
      EXPECT_EQ(message, "(accepted)") << c.name;
    } else {
      EXPECT_NE(message.find("publish.mqtt.topicPrefix: is not valid UTF-8"), std::string::npos)
          << c.name << ": " << message;
    }
  }
}

// The same slave on two lines is two devices, not a clash.
TEST(RuntimeConfig, AcceptsOneSlaveAddressOnSeveralEndpoints) {
  TempFolder folder;
  const std::string path = folder.write(
      "host.json",
      config_with_device(
          R"({"dataId": 7, "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1502}},
          {"dataId": 8, "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1503}},
          {"dataId": 9, "transport": {"kind": "rtu", "port": "/dev/smd-a"}},
          {"dataId": 10, "transport": {"kind": "rtu", "port": "/dev/smd-b"}},
          {"dataId": 11, "transport": {"kind": "rtu", "port": "/dev/smd-b", "slave": 2}})"));
  EXPECT_EQ(load_config(path).devices.size(), 5u);
}

#ifdef SMD_HOST_EXECUTABLE

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome run_host(const TempFolder& folder, const std::string& arguments) {
  const std::string command = std::string("'") + SMD_HOST_EXECUTABLE + "' " + arguments + " >'" +
                              folder.file("out.txt") + "' 2>'" + folder.file("err.txt") + "'";
  const int raw = std::system(command.c_str());
  Outcome outcome;
  if (WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
  outcome.err = read_file(folder.file("err.txt"));
  return outcome;
}

struct BadStart {
  const char* name;
  std::string config;      // written to host.json
  std::string extra_args;  // after --config and --history
  std::string expected;    // part of stderr
};

// Every kind of bad input stops the run before the history database exists.
TEST(RuntimeConfig, BadInputExitsWithStatusTwoAndNoDatabase) {
  TempFolder folder;
  const std::string not_a_library = folder.write("notes.so", "not a shared object");
  const auto test_plugin = [](const char* name) {
    return std::string(SMD_TEST_PLUGIN_DIR) + "/" + name + ".so";
  };
  const std::string tcp_device =
      R"({"dataId": 7, "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1}})";
  auto with_plugin = [&](const std::string& plugin) {
    return "{\"plugin\": \"" + plugin + "\", \"devices\": [" + tcp_device + "]}";
  };
  const BadStart cases[] = {
      {"syntax error", "{\"plugin\": ", "", "line 1, column"},
      {"unknown key", "{\"plugin\": \"a.so\", \"device\": []}", "", "unknown key \"device\""},
      {"missing plug-in file", with_plugin(folder.file("absent.so")), "",
       "plug-in " + folder.file("absent.so") + " does not load"},
      {"not a library", with_plugin(not_a_library), "", "notes.so does not load"},
      {"no get_providers", with_plugin(test_plugin("no_entry_plugin")), "",
       "has no entry \"get_providers\""},
      {"entry offers nothing", with_plugin(test_plugin("empty_entry_plugin")), "",
       "get_providers offers no serial-device provider"},
      {"create throws", with_plugin(test_plugin("throwing_create_plugin")), "",
       "the provider could not create a device: out of device licences"},
      {"create gives nothing", with_plugin(test_plugin("null_create_plugin")), "",
       "provider created no device"},
      {"setting the device refuses",
       "{\"plugin\": \"" + test_plugin("setting_refusing_plugin") +
           R"(", "devices": [{"dataId": 7, "setting": {"appSetting": {"b_mode": "1"}},
           "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1}}]})",
       "", "devices[0].setting: device 7 did not accept it"},
      {"setting of a kind the device cannot read",
       config_with_device(R"({"dataId": 7, "setting": {"appSetting": {"b_mode": {"x": 1}}},
           "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 1}})"),
       "", "devices[0].setting.appSetting.b_mode: expected an operating mode"},
      {"registers file missing",
       config_with_device(
           R"({"dataId": 7, "transport": {"kind": "simulator", "registers": "none.json"}})"),
       "", "none.json"},
      {"registers file missing, named by its setting",
       config_with_device(
           R"({"dataId": 7, "transport": {"kind": "simulator", "registers": "none.json"}})"),
       "", "host.json: devices[0].transport.registers: register file "},
      {"restore without history", with_plugin(plugin_path()), "--restore-only",
       "--restore needs --history"},
  };
  for (const BadStart& c : cases) {
    const std::string db = folder.file("history.db");
    folder.write("host.json", c.config);
    std::string args = "run --config '" + folder.file("host.json") + "'";
    if (c.extra_args == "--restore-only") {
      args += " --restore";
    } else {
      args += " --history '" + db + "'" + c.extra_args;
    }
    const Outcome outcome = run_host(folder, args + " --rounds 1");
    EXPECT_EQ(outcome.status, 2) << c.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.expected), std::string::npos)
        << c.name << ": expected \"" << c.expected << "\" in: " << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1)
        << c.name << ": " << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << c.name << ": a database was created";
  }
}

TEST(RuntimeConfig, EveryCommandHasHelp) {
  TempFolder folder;
  for (const char* command : {"", "run ", "simulate ", "history "}) {
    const Outcome outcome = run_host(folder, std::string(command) + "--help");
    EXPECT_EQ(outcome.status, 0) << command;
    EXPECT_NE(read_file(folder.file("out.txt")).find("Usage"), std::string::npos) << command;
  }
  EXPECT_EQ(run_host(folder, "").status, 2);
  EXPECT_EQ(run_host(folder, "run").status, 2);  // --config is required
  // Counts out of range are refused in words, not as a floating-point range.
  for (const char* arguments : {"run --config x --rounds 0", "run --config x --rounds -2",
                                "history --db x --last 0", "history --db x --last 1.5"}) {
    const Outcome outcome = run_host(folder, arguments);
    EXPECT_EQ(outcome.status, 2) << arguments;
    EXPECT_NE(outcome.err.find("expected a whole number of 1 or more"), std::string::npos)
        << arguments << ": " << outcome.err;
    EXPECT_EQ(outcome.err.find("0.000000"), std::string::npos) << arguments << ": " << outcome.err;
  }
}

// Each command's help states its own exit statuses, and a refused
// argument is named with the command it was given to.
TEST(RuntimeConfig, MessagesNameTheCommandAndTheWayOut) {
  TempFolder folder;
  std::string run_footer;
  for (const char* command : {"run", "simulate", "history", "check"}) {
    ASSERT_EQ(run_host(folder, std::string(command) + " --help").status, 0) << command;
    const std::string help = read_file(folder.file("out.txt"));
    const std::string footer = help.substr(help.rfind("Exit status:"));
    if (run_footer.empty()) {
      run_footer = footer;
    } else {
      EXPECT_NE(footer, run_footer) << command << " prints run's exit statuses";
    }
  }
  EXPECT_NE(read_file(folder.file("out.txt")).find("Exit status: 0 every device completed"),
            std::string::npos);

  struct Refusal {
    const char* arguments;
    const char* message;
  };
  const Refusal refusals[] = {
      {"run", "smd-host run: --config is required; see smd-host run --help"},
      {"chek --config x", "smd-host: unknown command \"chek\"; the commands are run simulate"},
      {"check --config x --records ''", "smd-host check: --records: expected a path"},
      {"history --db x --last 0", "smd-host history: --last: expected a whole number"},
      {"run --config x --history ''", "smd-host run: --history: expected a path, not an empty"},
      {"run --config x --device-log ''", "smd-host run: --device-log: expected a path"},
      {"run --config " SMD_SOURCE_DIR "/examples/simulator.json --metrics :9520",
       "--metrics :9520: no address before the port; use 127.0.0.1:9520 for this machine only, "
       "or 0.0.0.0:9520 for every interface"},
  };
  for (const Refusal& r : refusals) {
    const Outcome outcome = run_host(folder, r.arguments);
    EXPECT_EQ(outcome.status, 2) << r.arguments;
    EXPECT_NE(outcome.err.find(r.message), std::string::npos) << r.arguments << ": " << outcome.err;
  }
}

#endif

}  // namespace
