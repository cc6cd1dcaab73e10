// Device settings: the data id, the mode and, in mode 3, the threshold-signal
// table, with the exact progress lines, before the Modbus layer gets the
// whole configuration.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <climits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_probes.h"
#include "support/recording_controller.h"

namespace {

using Names = std::map<std::string, std::string>;
using Levels = std::map<std::string, int>;
using Values = std::map<std::string, float>;

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    ADD_FAILURE() << "bad test configuration " << text << ": " << errors;
  }
  return value;
}

// A device as the host leaves it before configuration, with one signal the
// host already holds thresholds for.
struct ConfiguredDevice {
  explicit ConfiguredDevice(unsigned int data_id = 7) {
    recorder = attach_recorder(device, data_id);
    recorder->modbus_init_result = 5;
    device.threshold_levels_ = {{"pre", 4}, {"big", -3}};
    device.threshold_values_ = {{"pre", 2.5f}, {"big", 1234567.0f}};
  }

  // Runs InitSetting on `text`; checks the Modbus layer was called last and
  // once, with this very object, and its result handed back.
  std::string configure(const std::string& text) {
    const Json::Value config = parse(text);
    recorder->calls.clear();
    testing::internal::CaptureStdout();
    const int result = device.InitSetting(config);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 5);
    EXPECT_EQ(recorder->services(), std::vector<std::string>{"ModbusInitSetting"});
    if (!recorder->calls.empty()) {
      EXPECT_EQ(recorder->calls.back().setting, &config);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(device.data_.data_id), device.data_id_);
    return output;
  }

  Levels preset_levels() const { return {{"pre", 4}, {"big", -3}}; }
  Values preset_values() const { return {{"pre", 2.5f}, {"big", 1234567.0f}}; }

  QV520Probe device;
  std::shared_ptr<RecordingController> recorder;
};

struct SettingCase {
  const char* what;
  std::string config;
  std::string output;
  int mode;
  Names names;
  Names alarm_ids;
  Levels added_levels;  // host threshold entries gained, level and value 0
};

TEST(InitSetting, ConfigurationTable) {
  const std::string mode3 = R"("appSetting": {"b_mode": "3"})";
  const std::string mode3_lines = "InitSetting 7 b_mode_:3\nhere 1\n";
  const std::string missing_all =
      "7 NMAlarmID is missing\n7 ID is missing\n7 SignalNumber is missing\n";
  // clang-format off: one case per line reads as a table
  const SettingCase cases[] = {
      {"no appSetting", "{}", "", 1, {}, {}, {}},
      {"appSetting null", R"({"appSetting": null})", "", 1, {}, {}, {}},
      {"appSetting a number", R"({"appSetting": 3})", "", 1, {}, {}, {}},
      {"appSetting a real", R"({"appSetting": 3.5})", "", 1, {}, {}, {}},
      {"appSetting a string", R"({"appSetting": "3"})", "", 1, {}, {}, {}},
      {"appSetting a bool", R"({"appSetting": true})", "", 1, {}, {}, {}},
      {"appSetting an array", R"({"appSetting": [{"b_mode": "3"}]})", "", 1, {}, {}, {}},
      {"appSetting without b_mode", R"({"appSetting": {}})", "", 1, {}, {}, {}},
      {"b_mode null", R"({"appSetting": {"b_mode": null}})", "", 1, {}, {}, {}},
      {"b_mode 3", "{" + mode3 + "}", mode3_lines, 3, {}, {}, {}},
      {"b_mode leading blank", R"({"appSetting": {"b_mode": " 3"}})", mode3_lines, 3, {}, {}, {}},
      {"b_mode leading white space and sign",
       R"({"appSetting": {"b_mode": "\t\n+3"}})",
       mode3_lines,
       3,
       {},
       {},
       {}},
      {"b_mode trailing text", R"({"appSetting": {"b_mode": "3abc"}})", mode3_lines, 3, {}, {}, {}},
      {"b_mode leading zeros",
       R"({"appSetting": {"b_mode": "00000000000000000003"}})",
       mode3_lines,
       3,
       {},
       {},
       {}},
      {"b_mode a JSON number", R"({"appSetting": {"b_mode": 3}})", mode3_lines, 3, {}, {}, {}},
      {"b_mode negative",
       R"({"appSetting": {"b_mode": "-2"}})",
       "InitSetting 7 b_mode_:-2\n",
       -2,
       {},
       {},
       {}},
      {"b_mode no digits",
       R"({"appSetting": {"b_mode": "x"}})",
       "InitSetting 7 b_mode_:0\n",
       0,
       {},
       {},
       {}},
      {"b_mode empty",
       R"({"appSetting": {"b_mode": ""}})",
       "InitSetting 7 b_mode_:0\n",
       0,
       {},
       {},
       {}},
      {"b_mode sign then blank",
       R"({"appSetting": {"b_mode": "- 3"}})",
       "InitSetting 7 b_mode_:0\n",
       0,
       {},
       {},
       {}},
      {"b_mode above range",
       R"({"appSetting": {"b_mode": "99999999999"}})",
       "InitSetting 7 b_mode_:2147483647\n",
       INT_MAX,
       {},
       {},
       {}},
      {"b_mode just above range",
       R"({"appSetting": {"b_mode": "2147483648"}})",
       "InitSetting 7 b_mode_:2147483647\n",
       INT_MAX,
       {},
       {},
       {}},
      {"b_mode 2^32 + 3 must not wrap to 3",
       R"({"appSetting": {"b_mode": "4294967299"}})",
       "InitSetting 7 b_mode_:2147483647\n",
       INT_MAX,
       {},
       {},
       {}},
      {"b_mode below range",
       R"({"appSetting": {"b_mode": "-99999999999"}})",
       "InitSetting 7 b_mode_:-2147483648\n",
       INT_MIN,
       {},
       {},
       {}},
      {"b_mode smallest",
       R"({"appSetting": {"b_mode": "-2147483648"}})",
       "InitSetting 7 b_mode_:-2147483648\n",
       INT_MIN,
       {},
       {},
       {}},
      {"table outside mode 3",
       R"({"thresholdSetting": {"k": {"SignalName": "n"}}})",
       "",
       1,
       {},
       {},
       {}},
      {"mode 3, no thresholdSetting", "{" + mode3 + "}", mode3_lines, 3, {}, {}, {}},
      {"mode 3, thresholdSetting null",
       "{" + mode3 + R"(, "thresholdSetting": null})",
       mode3_lines,
       3,
       {},
       {},
       {}},
      {"mode 3, empty thresholdSetting",
       "{" + mode3 + R"(, "thresholdSetting": {}})",
       mode3_lines + "here 2\n",
       3,
       {},
       {},
       {}},
      {"mode 3, thresholdSetting a string",
       "{" + mode3 + R"(, "thresholdSetting": "k"})",
       mode3_lines + "here 2\n",
       3,
       {},
       {},
       {}},
      {"members that are not objects",
       "{" + mode3 +
           R"(, "thresholdSetting": {"a": 1, "b": "s", "c": [{}], "d": null, "e": true}})",
       mode3_lines + "here 2\nhere a\nhere b\nhere c\nhere d\nhere e\n",
       3,
       {},
       {},
       {}},
      {"empty member object",
       "{" + mode3 + R"(, "thresholdSetting": {"k": {}}})",
       mode3_lines + "here 2\nhere k\n" + missing_all + "mobile:k:;;; level:0 value:0\n",
       3,
       {},
       {{"k", ";;;"}},
       {{"k", 0}}},
      {"full member on a signal the host holds",
       "{" + mode3 +
           R"(, "thresholdSetting": {"pre": {"SignalName": "Temp", "NMAlarmID": "A1",
                                           "ID": "7", "SignalNumber": "2"}}})",
       mode3_lines + "here 2\nhere pre\nmobile:pre:A1;7;2; level:4 value:2.5\n",
       3,
       {{"pre", "Temp"}},
       {{"pre", "A1;7;2;"}},
       {}},
      {"null fields are missing, empty strings are not",
       "{" + mode3 +
           R"(, "thresholdSetting": {"k": {"SignalName": null, "NMAlarmID": "", "ID": null,
                                         "SignalNumber": ""}}})",
       mode3_lines + "here 2\nhere k\n7 ID is missing\nmobile:k:;;; level:0 value:0\n",
       3,
       {},
       {{"k", ";;;"}},
       {{"k", 0}}},
      {"empty signal name is kept",
       "{" + mode3 + R"(, "thresholdSetting": {"k": {"SignalName": "", "ID": "i"}}})",
       mode3_lines + "here 2\nhere k\n7 NMAlarmID is missing\n7 SignalNumber is missing\n" +
           "mobile:k:;i;; level:0 value:0\n",
       3,
       {{"k", ""}},
       {{"k", ";i;;"}},
       {{"k", 0}}},
      {"members in iteration order, lines not interleaved",
       "{" + mode3 +
           R"(, "thresholdSetting": {"z": {"NMAlarmID": "2", "ID": "b", "SignalNumber": "y"},
                                     "big": {"NMAlarmID": "1", "ID": "a", "SignalNumber": "x"}}})",
       mode3_lines + "here 2\nhere big\nmobile:big:1;a;x; level:-3 value:1.23457e+06\n" +
           "here z\nmobile:z:2;b;y; level:0 value:0\n",
       3,
       {},
       {{"big", "1;a;x;"}, {"z", "2;b;y;"}},
       {{"z", 0}}},
  };
  // clang-format on
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConfiguredDevice configured;
    QV520Probe& device = configured.device;
    EXPECT_EQ(configured.configure(c.config), c.output);
    EXPECT_EQ(device.b_mode_, c.mode);
    EXPECT_EQ(device.signal_names_, c.names);
    EXPECT_EQ(device.alarm_ids_, c.alarm_ids);
    Levels levels = configured.preset_levels();
    Values values = configured.preset_values();
    for (const auto& [key, level] : c.added_levels) {
      levels[key] = level;
      values[key] = 0.0f;
    }
    EXPECT_EQ(device.threshold_levels_, levels);
    EXPECT_EQ(device.threshold_values_, values);
  }
}

TEST(InitSetting, LinesNameTheDeviceByItsUnsignedDataId) {
  ConfiguredDevice configured(3000000000u);
  EXPECT_EQ(configured.configure(
                R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"k": {"ID": "1"}}})"),
            "InitSetting 3000000000 b_mode_:3\nhere 1\nhere 2\nhere k\n"
            "3000000000 NMAlarmID is missing\n3000000000 SignalNumber is missing\n"
            "mobile:k:;1;; level:0 value:0\n");
  EXPECT_EQ(static_cast<std::uint32_t>(configured.device.data_.data_id), 3000000000u);
}

TEST(InitSetting, BaseResultIsHandedBackWhateverItIs) {
  for (const int base_result : {0, 1, -1, 77}) {
    ConfiguredDevice configured;
    configured.recorder->modbus_init_result = base_result;
    const Json::Value config = parse(R"({"appSetting": {"b_mode": "3"}})");
    testing::internal::CaptureStdout();
    EXPECT_EQ(configured.device.InitSetting(config), base_result);
    testing::internal::GetCapturedStdout();
  }
}

TEST(InitSetting, SecondCallReplacesEntriesAndKeepsTheRest) {
  ConfiguredDevice configured;
  configured.configure(R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
      "k": {"SignalName": "one", "NMAlarmID": "1", "ID": "1", "SignalNumber": "1"},
      "keep": {"SignalName": "kept"},
      "gone": {"SignalName": "old", "NMAlarmID": "g", "ID": "g", "SignalNumber": "g"}}})");

  EXPECT_EQ(configured.configure(R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
      "k": {"SignalName": "two", "NMAlarmID": "2"}, "keep": {}}})"),
            "InitSetting 7 b_mode_:3\nhere 1\nhere 2\n"
            "here k\n7 ID is missing\n7 SignalNumber is missing\nmobile:k:2;;; level:0 value:0\n"
            "here keep\n7 NMAlarmID is missing\n7 ID is missing\n7 SignalNumber is missing\n"
            "mobile:keep:;;; level:0 value:0\n");
  EXPECT_EQ(configured.device.signal_names_,
            (Names{{"gone", "old"}, {"k", "two"}, {"keep", "kept"}}));
  EXPECT_EQ(configured.device.alarm_ids_,
            (Names{{"gone", "g;g;g;"}, {"k", "2;;;"}, {"keep", ";;;"}}));
}

TEST(InitSetting, ModeCarriesOverSoALaterCallRebuildsTheTable) {
  ConfiguredDevice configured;
  configured.configure(R"({"appSetting": {"b_mode": "3"}})");
  EXPECT_EQ(configured.configure(R"({"thresholdSetting": {
      "k": {"SignalName": "n", "NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}}})"),
            "here 1\nhere 2\nhere k\nmobile:k:a;b;c; level:0 value:0\n");
  EXPECT_EQ(configured.device.b_mode_, 3);
  EXPECT_EQ(configured.device.signal_names_, (Names{{"k", "n"}}));
  EXPECT_EQ(configured.device.alarm_ids_, (Names{{"k", "a;b;c;"}}));

  // Leaving mode 3 stops the table from being read but keeps what it holds.
  EXPECT_EQ(
      configured.configure(R"({"appSetting": {"b_mode": "1"}, "thresholdSetting": {"x": {}}})"),
      "InitSetting 7 b_mode_:1\n");
  EXPECT_EQ(configured.device.alarm_ids_, (Names{{"k", "a;b;c;"}}));
}

// The JSON library's errors leave InitSetting as they are; what was done
// before stays done, and the Modbus layer never sees the configuration.
TEST(InitSetting, JsonErrorsPropagateWithEarlierChangesKept) {
  struct ErrorCase {
    const char* what;
    std::string config;
    std::string output;
    int mode;
    Names names;
    Names alarm_ids;
    Levels levels;
  };
  const Levels preset = {{"big", -3}, {"pre", 4}};
  const ErrorCase cases[] = {
      {"b_mode an object", R"({"appSetting": {"b_mode": {"v": 3}}})", "", 1, {}, {}, preset},
      {"b_mode an array", R"({"appSetting": {"b_mode": ["3"]}})", "", 1, {}, {}, preset},
      {"configuration an array", R"([{"appSetting": {"b_mode": "3"}}])", "", 1, {}, {}, preset},
      {"field an object in the second member",
       R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
           "a": {"SignalName": "na", "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"},
           "b": {"SignalName": "nb", "NMAlarmID": {"x": 1}}}})",
       "InitSetting 7 b_mode_:3\nhere 1\nhere 2\nhere a\nmobile:a:1;2;3; level:0 value:0\n"
       "here b\n",
       3,
       {{"a", "na"}, {"b", "nb"}},
       {{"a", "1;2;3;"}},
       {{"a", 0}, {"big", -3}, {"pre", 4}}},
      {"thresholdSetting an array",
       R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": [{}]})",
       "InitSetting 7 b_mode_:3\nhere 1\nhere 2\nhere 0\n",
       3,
       {},
       {},
       preset},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConfiguredDevice configured;
    QV520Probe& device = configured.device;
    const Json::Value config = parse(c.config);
    testing::internal::CaptureStdout();
    EXPECT_THROW(device.InitSetting(config), Json::LogicError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(static_cast<std::uint32_t>(device.data_.data_id), 7u) << "the data id is taken first";
    EXPECT_EQ(device.b_mode_, c.mode);
    EXPECT_EQ(device.signal_names_, c.names);
    EXPECT_EQ(device.alarm_ids_, c.alarm_ids);
    EXPECT_EQ(device.threshold_levels_, c.levels);
    EXPECT_TRUE(configured.recorder->calls.empty()) << "the Modbus layer was called";
  }
}

}  // namespace
