// Device settings from arbitrary JSON text, applied twice to one device so
// that the mode and table carried from the first call shape the second.
// The input is one JSON text, or two separated by a NUL byte (one text is
// applied twice). Errors the JSON library raises are an allowed outcome;
// any other exception or a broken invariant is a finding.
#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "probed_qv520.h"
#include "quiet_stdout.h"
#include "support/recording_controller.h"

using qv520_fuzz::ProbedQV520;
using qv520_fuzz::require;

namespace {

constexpr unsigned int kDataId = 4242;
// Deep enough for any real configuration, shallow enough that the parser's
// and the value's recursion stay far from the stack's end under ASan.
constexpr int kJsonStackLimit = 64;

std::unique_ptr<Json::CharReader> make_reader() {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kJsonStackLimit;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool parse(const char* begin, const char* end, Json::Value& out) {
  static const std::unique_ptr<Json::CharReader> reader = make_reader();
  std::string errors;
  try {
    return reader->parse(begin, end, &out, &errors);
  } catch (const Json::Exception&) {
    return false;  // nesting beyond the stack limit
  }
}

void check_tables(const ProbedQV520& device) {
  for (const auto& entry : device.alarm_ids_) {
    const std::string& alarm_id = entry.second;
    require(!alarm_id.empty() && alarm_id.back() == ';', "an alarm-id text ends with ';'");
    require(std::count(alarm_id.begin(), alarm_id.end(), ';') >= 3,
            "an alarm-id text has three pieces, each closed by ';'");
    require(device.threshold_levels_.count(entry.first) == 1 &&
                device.threshold_values_.count(entry.first) == 1,
            "a tabled signal has an entry in both threshold maps");
  }
  // Only the table's summary line adds to the host's threshold maps here.
  require(device.threshold_levels_.size() == device.alarm_ids_.size() &&
              device.threshold_values_.size() == device.alarm_ids_.size(),
          "the threshold maps gain exactly the tabled signals");
}

void apply(ProbedQV520& device, RecordingController& host, const Json::Value& setting) {
  const Json::Value unchanged = setting;
  const auto names_before = device.signal_names_;
  const auto alarm_ids_before = device.alarm_ids_;
  host.calls.clear();
  bool finished = false;
  int result = 0;
  try {
    result = device.InitSetting(setting);
    finished = true;
  } catch (const Json::Exception&) {
    // A value of a kind the library cannot read as asked: allowed.
  }

  require(device.data_.data_id == device.data_id_, "the record carries the device's data id");
  require(setting == unchanged, "settings are only read, never added to");
  if (finished) {
    require(host.calls.size() == 1 && host.calls[0].service == "ModbusInitSetting",
            "a completed InitSetting hands the settings on to the Modbus layer, once");
    require(host.calls[0].setting == &setting, "the Modbus layer gets the same settings object");
    require(result == host.modbus_init_result, "InitSetting returns the Modbus layer's result");
  } else {
    require(host.calls.empty(), "an InitSetting cut short by a JSON error goes no further");
  }
  if (device.b_mode_ != 3) {
    require(device.signal_names_ == names_before && device.alarm_ids_ == alarm_ids_before,
            "the threshold-signal table is built in mode 3 only");
  }
  check_tables(device);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv520_fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;
  const char* separator = static_cast<const char*>(std::memchr(text, '\0', size));

  Json::Value first;
  if (!parse(text, separator != nullptr ? separator : end, first)) return 0;
  Json::Value second;
  if (separator == nullptr || !parse(separator + 1, end, second)) second = first;

  ProbedQV520 device;
  std::shared_ptr<RecordingController> host = attach_recorder(device, kDataId);
  host->modbus_init_result = static_cast<int>(size % 3) - 1;  // the result is passed on as is
  apply(device, *host, first);
  apply(device, *host, second);
  return 0;
}
