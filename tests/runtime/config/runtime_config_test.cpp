// The config as load_config reads it: every refusal names the file and the
// key path or the line and column; defaults are filled and paths resolved
// against the config's folder.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "config/config.h"
#include "config/serial_speed.h"
#include "support/host_config.h"
#include "support/temp_folder.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using smd::base::ConfigError;
using smd::config::load_config;

// A setting written as the JSON text a user would write.
Json::Value parsed(const std::string& text) {
  Json::CharReaderBuilder reader;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  // Bad JSON in a test's own setting marks the test as failed but does not end it; the caller
  // still gets a value back.
  if (!Json::parseFromStream(reader, in, &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text << ": " << errors;
  }
  return value;
}

// tests/config_cases/: NAME.json is refused with a message holding the line
// in NAME.expected, and naming the file.
TEST(RuntimeConfig, RefusesEveryConfigInTheCaseFolder) {
  // The cases are read from the source tree, so the test does not depend on the folder it is
  // started in.
  const std::filesystem::path folder = std::filesystem::path(SMD_SOURCE_DIR) / "tests/config_cases";
  int cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The folder also holds the .expected files, which are read through their .json partner and
    // not counted as cases.
    if (entry.path().extension() != ".json") continue;
    ++cases;
    std::filesystem::path expected_file = entry.path();
    expected_file.replace_extension(".expected");
    std::string expected = read_file(expected_file.string());
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    // An empty text would be found in any message, so a case without its .expected file would
    // otherwise pass without checking anything.
    ASSERT_FALSE(expected.empty()) << expected_file << " is missing or empty";

    // This stays in place when load_config throws nothing, so a config taken by mistake fails the
    // search below and the output says why.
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
  // A loop over an empty or half-copied folder would pass without a word; the floor of 20 catches
  // that. Raise it with care: it is a lower bound, not the exact count.
  EXPECT_GE(cases, 20) << "the case folder " << folder << " was not found whole";
}

TEST(RuntimeConfig, RefusesFilesThatAreHugeOrMissing) {
  TempFolder folder;
  // The padding alone is as long as the bound, and the 14 characters around it push the file over.
  const std::string huge = folder.write(
      "huge.json", "{\"plugin\": \"" + std::string(smd::config::kMaxConfigBytes, 'a') + "\"}");
  EXPECT_THROW(
      try { load_config(huge); } catch (const ConfigError& e) {
        // The message is checked inside, then the exception is thrown on, so that EXPECT_THROW can
        // check its type as well.
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
        throw;
      },
      ConfigError);
  EXPECT_THROW(load_config(folder.file("absent.json")), ConfigError);
}

// A config of `count` TCP devices, each with a one-key setting block.
std::string many_devices(std::size_t count) {
  std::string text = R"({"plugin": "qv520.so", "devices": [)";
  // Slaves run from 1 to 200 and then the port moves up by one, so no two devices share both:
  // device index 250 gets port 1001 and slave 51.
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",\n";
    text += R"({"dataId": )" + std::to_string(i + 1) +
            R"(, "transport": {"kind": "tcp", "host": "10.0.0.1", "port": )" +
            std::to_string(1000 + i / 200) + R"(, "slave": )" + std::to_string(i % 200 + 1) +
            R"(}, "setting": {"appSetting": {"b_mode": "1"}}})";
  }
  return text + "]}";
}

// The file bound follows the device limit: as many devices as one host
// polls fit in a file (10,000 take more than 1 MiB); one more is refused by
// name. A file of more values than any config holds is refused before it
// is parsed.
TEST(RuntimeConfig, TakesAsManyDevicesAsOneHostPollsAndNoMore) {
  TempFolder folder;
  const std::string most = many_devices(smd::config::kMaxDevices);
  // Makes sure the file really is larger than 1 MiB, so that its acceptance proves something about
  // the file bound.
  ASSERT_GT(most.size(), std::size_t{1} << 20);
  EXPECT_EQ(load_config(folder.write("most.json", most)).devices.size(), smd::config::kMaxDevices);
  try {
    load_config(folder.write("more.json", many_devices(smd::config::kMaxDevices + 1)));
    ADD_FAILURE() << "one device more was accepted";
  } catch (const ConfigError& e) {
    // The numbers are spelled out rather than built from kMaxDevices, so a change of the limit has
    // to be made here too.
    EXPECT_NE(std::string(e.what()).find(": devices: 10001 devices; one host polls at most 10000"),
              std::string::npos)
        << e.what();
  }
  // One 0 stands in the array already and kMaxConfigValues more follow, so the file is over the
  // limit even before the other values count. A bare 0 is no device either, so the message must be
  // checked to know which rule refused the file.
  std::string values = R"({"plugin": "qv520.so", "devices": [0)";
  for (std::size_t i = 0; i < smd::config::kMaxConfigValues; ++i) values += ",0";
  try {
    load_config(folder.write("values.json", values + "]}"));
    ADD_FAILURE() << "a file of more values than any config holds was parsed";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 2000000 JSON values"), std::string::npos)
        << e.what();
  }
}

TEST(RuntimeConfig, FillsDefaultsAndResolvesPathsAgainstTheConfigFolder) {
  TempFolder folder;
  // The first device gives only what it must and shows the defaults, the second sets nearly
  // everything on a simulator, and the third sets the serial line options.
  const std::string path = folder.write("host.json", R"({"plugin": "lib/qv520.so", "devices": [
      {"dataId": 7, "transport": {"kind": "rtu", "port": "/dev/ttyUSB0"}},
      {"dataId": 8, "name": "pump h\u00e4ll 2", "pollIntervalMs": 250, "offlineAfterFailures": 5, "offlineRetryMs": 60000,
       "transport": {"kind": "simulator", "registers": "regs.json", "retries": 0,
                     "pauseBetweenRequestsMs": 3, "pauseAfterConnectMs": 4, "timeoutMs": 80},
       "signals": {"val_0504": {"deadband": 0.25, "low": -5, "label": "Flow", "unit": "m\u00b3/h"}},
       "setting": {"appSetting": {"b_mode": "3"}}},
      {"dataId": 9, "transport": {"kind": "rtu", "port": "/dev/ttyS1", "baud": 19200,
       "parity": "E", "dataBits": 7, "stopBits": 2, "rs485": true, "rts": "down"}}]})");
  const smd::config::HostConfig config = load_config(path);
  EXPECT_EQ(config.plugin, folder.file("lib/qv520.so"));
  // The devices are read by index below, so a wrong count must end the test here.
  ASSERT_EQ(config.devices.size(), 3u);

  const smd::config::DeviceConfig& rtu = config.devices[0];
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
  EXPECT_EQ(rtu.transport.serial.rts, smd::config::RtsMode::none);
  EXPECT_EQ(rtu.poll_interval_ms, 1000);
  EXPECT_EQ(rtu.offline_after_failures, 3);
  EXPECT_EQ(rtu.offline_retry_ms, 10000);
  EXPECT_TRUE(rtu.setting.isObject());
  EXPECT_TRUE(rtu.signals.empty());
  EXPECT_EQ(rtu.name, "");
  // A device without a name goes by its dataId.
  EXPECT_EQ(smd::config::device_name(rtu), "7");

  const smd::config::DeviceConfig& sim = config.devices[1];
  EXPECT_EQ(sim.transport.kind, smd::config::TransportKind::simulator);
  EXPECT_EQ(sim.transport.registers, folder.file("regs.json"));
  // A given 0 must survive and not be taken for a missing value, which would become the default of
  // 1.
  EXPECT_EQ(sim.transport.retries, 0);
  EXPECT_EQ(sim.transport.pause_between_requests_ms, 3);
  EXPECT_EQ(sim.transport.pause_after_connect_ms, 4);
  EXPECT_EQ(sim.transport.timeout_ms, 80);
  EXPECT_EQ(sim.poll_interval_ms, 250);
  EXPECT_EQ(sim.offline_after_failures, 5);
  EXPECT_EQ(sim.offline_retry_ms, 60000);
  EXPECT_EQ(sim.setting["appSetting"]["b_mode"].asString(), "3");
  ASSERT_EQ(sim.signals.count("val_0504"), 1u);
  // 0.25 and -5 have exact float values, so comparing with == is sound here.
  EXPECT_EQ(sim.signals.at("val_0504").deadband, 0.25f);
  EXPECT_EQ(sim.signals.at("val_0504").low, -5.0f);
  // A limit that was not given stays absent instead of becoming 0, which would be a real limit.
  EXPECT_FALSE(sim.signals.at("val_0504").high.has_value());
  // The file has the letter as a JSON escape; the loaded name holds it as two UTF-8 bytes. The
  // unit below works the same way.
  EXPECT_EQ(smd::config::device_name(sim), "pump h\xC3\xA4ll 2");
  EXPECT_EQ(sim.signals.at("val_0504").label, "Flow");
  EXPECT_EQ(sim.signals.at("val_0504").unit, "m\xC2\xB3/h");

  const smd::config::TransportConfig& line = config.devices[2].transport;
  EXPECT_EQ(line.baud, 19200);
  EXPECT_EQ(line.serial.parity, 'E');
  EXPECT_EQ(line.serial.data_bits, 7);
  EXPECT_EQ(line.serial.stop_bits, 2);
  EXPECT_TRUE(line.serial.rs485);
  EXPECT_EQ(line.serial.rts, smd::config::RtsMode::down);
}

// Settings the plug-in reads with a meaning of its own stay accepted, and
// the host knows the mode the device will run in.
struct AcceptedSetting {
  // This becomes the last part of the test's name, where googletest takes only letters, digits and
  // underscores.
  const char* name;
  std::string setting;
  int b_mode;
  // Whether the mode uses the threshold table, which is separate from how many entries the setting
  // holds: mode 3 without entries gives true and 0, mode 1 with one entry gives false and 1.
  bool table;
  std::size_t entries;
};

class DeviceSettingTest : public testing::TestWithParam<AcceptedSetting> {};

TEST_P(DeviceSettingTest, IsAcceptedWithTheModeTheDeviceRunsIn) {
  const AcceptedSetting& c = GetParam();
  TempFolder folder;
  HostConfig config;
  // The setting goes into an otherwise valid config with a single device, so a refusal can only be
  // about the setting.
  config.add(device(7, host_config::tcp("h", 1, 0)))["setting"] = parsed(c.setting);
  const std::string path = config.write(folder);
  // Declared outside the assertion because the macro runs its statement in a block of its own, and
  // the checks below need the result.
  smd::config::DeviceMode mode;
  ASSERT_NO_THROW(mode = load_config(path).devices.at(0).mode) << c.setting;
  EXPECT_EQ(mode.b_mode, c.b_mode);
  EXPECT_EQ(mode.threshold_table(), c.table);
  EXPECT_EQ(mode.threshold_entries, c.entries);
}

// Only a member, without the braces of the setting object: the cases put it after their appSetting
// and close the object themselves.
const char kOneEntry[] =
    R"("thresholdSetting": {"ua": {"SignalName": "Phase A voltage", "NMAlarmID": "0418001",
       "ID": "", "SignalNumber": "001"}})";

// The mode may be the text "3", the number 3 or 3.0 with the same result, and a setting without
// one runs in mode 1. Modes such as 9 and -1 are passed on as given and have no table.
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
  // The host also holds an escaped quote between the comment marks. A scan that took it for the
  // end of the string would see the closing mark outside any string and misread the rest of the
  // file.
  const std::string path = folder.write("host.json", R"({"plugin": "lib//qv520.so",
      "devices": [{"dataId": 7, "transport": {"kind": "tcp", "host": "h/*\"*/", "port": 1}}]})");
  const smd::config::HostConfig config = load_config(path);
  // The double slash stays as written; resolving the path does not tidy it.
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
  // Each refused prefix breaks a different rule of UTF-8. The overlong one spells '/' (0x2F) in
  // two bytes, the surrogate one is U+D800, the cut one lacks its third byte, and the one above
  // the range is U+110000, the first value past the end.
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
    // The prefix is pasted in as raw bytes, because a JSON escape could not carry a malformed
    // sequence into the file.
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
      // Looking for the key path makes sure the prefix itself was refused, not the file for some
      // other reason.
      EXPECT_NE(message.find("publish.mqtt.topicPrefix: is not valid UTF-8"), std::string::npos)
          << c.name << ": " << message;
    }
  }
}

// The same slave on two lines is two devices, not a clash.
TEST(RuntimeConfig, AcceptsOneSlaveAddressOnSeveralEndpoints) {
  TempFolder folder;
  // Devices 7 and 8 differ only in the TCP port, 9 and 10 only in the serial line, so a check for
  // clashes has to compare the whole endpoint and not just the slave.
  const HostConfig config({device(7, host_config::tcp("127.0.0.1", 1502)),
                           device(8, host_config::tcp("127.0.0.1", 1503)),
                           device(9, host_config::rtu_line("/dev/smd-a")),
                           device(10, host_config::rtu_line("/dev/smd-b")),
                           device(11, host_config::rtu_line("/dev/smd-b", 2))});
  const std::string path = config.write(folder);
  EXPECT_EQ(load_config(path).devices.size(), 5u);
}

}  // namespace

// Every speed libmodbus opens a port at is taken as given; its neighbours,
// which it would quietly open at 9600, are refused by the setting's name.
TEST(SerialSpeed, TakesExactlyTheSpeedsLibmodbusCanSet) {
  // Both functions are asked about each speed, so the yes-or-no answer and the throwing check
  // cannot drift apart.
  for (long long baud : {110, 1200, 9600, 19200, 57600, 115200, 921600, 1500000, 4000000}) {
    EXPECT_TRUE(smd::config::is_supported_baud(baud)) << baud;
    EXPECT_NO_THROW(smd::config::check_supported_baud(baud, "--baud")) << baud;
  }
  // Includes near misses that a range check would let through: 9601 is one off a valid speed,
  // 14400 and 2000000 lie between valid ones, and 4000001 is just past the top.
  for (long long baud : {0, 50, 9601, 14400, 96000, 2000000, 4000001}) {
    EXPECT_FALSE(smd::config::is_supported_baud(baud)) << baud;
    try {
      smd::config::check_supported_baud(baud, "--baud");
      ADD_FAILURE() << baud << " accepted";
    } catch (const ConfigError& e) {
      // The message must begin with the name passed in, here an option rather than a config key,
      // so the caller's own wording leads.
      EXPECT_EQ(std::string(e.what()).rfind("--baud: " + std::to_string(baud) + " is not", 0), 0u)
          << e.what();
    }
  }
}
