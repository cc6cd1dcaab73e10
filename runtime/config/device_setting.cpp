#include "config/device_setting.h"

#include <string>

#include "config/config_section.h"

namespace smd::config {

namespace {

constexpr const char* kModeExpected =
    "expected an operating mode as a whole number (3) or as decimal text (\"3\"); 3 turns the "
    "threshold table on";

// The plug-in reads b_mode as text and converts it with atoi, so a number
// and its decimal text give the same mode. Anything atoi would read only
// partly, or not at all, would run the device in a mode nobody wrote.
int mode_of(const Section& s, const Json::Value& v) {
  if (v.isString()) {
    const std::string text = v.asString();
    const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const bool decimal = text.size() > digits && text.size() - digits <= 9 &&
                         text.find_first_not_of("0123456789", digits) == std::string::npos;
    if (!decimal) {
      s.fail(s.key_path("b_mode"),
             std::string(kModeExpected) + ", not \"" + printable(text) + "\"");
    }
    return std::stoi(text);
  }
  // isInt() also takes a real with a whole value in range (3.0); 1e308 is not.
  if (v.isBool() || !v.isNumeric() || !v.isInt()) s.fail(s.key_path("b_mode"), kModeExpected);
  return v.asInt();
}

// Each entry names one signal: its name and the three pieces of its alarm
// id. The device logs a missing piece and carries on with an empty one, which
// no alarm receiver can place, so every member is required.
void read_threshold_entry(Section& table, const std::string& key) {
  Section entry(table.get(key), table.key_path(key), table.file());
  entry.allow_only({"SignalName", "NMAlarmID", "ID", "SignalNumber"});
  for (const char* member : {"SignalName", "NMAlarmID", "ID", "SignalNumber"}) {
    entry.required(member);
    entry.text(member, "");
  }
}

}  // namespace

DeviceMode read_device_setting(Section& setting) {
  setting.allow_only({"appSetting", "thresholdSetting"});
  DeviceMode mode;
  if (setting.has("appSetting")) {
    Section app(setting.get("appSetting"), setting.key_path("appSetting"), setting.file());
    app.allow_only({"b_mode"});
    if (app.has("b_mode")) {
      mode.b_mode = mode_of(app, app.get("b_mode"));
      mode.b_mode_given = true;
    }
  }
  if (setting.has("thresholdSetting")) {
    Section table(setting.get("thresholdSetting"), setting.key_path("thresholdSetting"),
                  setting.file());
    const Json::Value& members = setting.get("thresholdSetting");
    for (const std::string& key : members.getMemberNames()) {
      if (key.empty()) table.fail(table.where(), "a signal key must not be empty");
      table.refuse_control_characters(key, key);
      read_threshold_entry(table, key);
    }
    mode.threshold_entries = members.size();
    table.finish();
  }
  setting.finish();
  return mode;
}

}  // namespace smd::config
