/*
 * Builds each JSON line by appending text, with no JSON tree in between. Free text goes through
 * quoted(), which supplies the surrounding quotes and the escapes; numbers and fixed words are
 * written directly. The device status lines share one head that leaves the object open, so each
 * caller adds its own fields and the closing brace.
 */
#include "records/message_lines.h"

#include <json/writer.h>

#include "records/record_codec.h"

namespace smd::records {
namespace {

std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

// `status` is pasted in unescaped, so it must be a word that needs no JSON escaping.
std::string status_head(std::uint32_t data_id, const char* status) {
  return "{\"type\":\"status\",\"dataId\":" + std::to_string(data_id) + ",\"status\":\"" + status +
         "\"";
}

}  // namespace

std::string status_line(const DeviceStatus& status) {
  std::string line = status_head(status.data_id, status.online ? "online" : "offline") +
                     ",\"time\":" + quoted(status.time);
  if (!status.online) {
    line += ",\"failedRounds\":" + std::to_string(status.failed_rounds) +
            ",\"retryMs\":" + std::to_string(status.retry_ms);
    if (!status.cause.empty()) line += ",\"cause\":" + quoted(status.cause);
  }
  return line + "}";
}

std::string stopped_status_line(std::uint32_t data_id, const std::string& time) {
  return status_head(data_id, "offline") +
         ",\"cause\":\"smd-host stopped\",\"time\":" + quoted(time) + "}";
}

std::string removed_status_line(std::uint32_t data_id, const std::string& time) {
  return status_head(data_id, "removed") +
         ",\"cause\":\"removed from the config by a reload\",\"time\":" + quoted(time) + "}";
}

std::string alarm_line(const AlarmChange& alarm) {
  std::string line = "{\"type\":\"alarm\",\"dataId\":" + std::to_string(alarm.data_id) +
                     ",\"signal\":" + quoted(alarm.signal) + ",\"time\":" + quoted(alarm.time) +
                     ",\"alarm\":\"" + (alarm.raised ? "raise" : "clear") + "\",\"level\":\"" +
                     (alarm.high ? "high" : "low") + "\",\"value\":" + json_number(alarm.value);
  // Written whenever it is set, without a look at `raised`: leaving the limit out of a clear is up
  // to the caller.
  if (alarm.limit) line += ",\"limit\":" + json_number(*alarm.limit);
  return line + "}";
}

// Unlike in status_head(), the status is the caller's own text here, so it is quoted and escaped
// like the other fields.
std::string host_status_line(const std::string& status, const std::string& client_id,
                             const std::string& cause, const std::string& time) {
  std::string line = "{\"status\":" + quoted(status) + ",\"clientId\":" + quoted(client_id);
  if (!cause.empty()) line += ",\"cause\":" + quoted(cause);
  if (!time.empty()) line += ",\"time\":" + quoted(time);
  return line + "}";
}

}  // namespace smd::records
