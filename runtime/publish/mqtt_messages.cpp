/*
 * Builds the publisher's topics and JSON payloads as free functions that share no state. A record
 * payload starts from a saved outbox row, takes the record's own JSON and gets the stream position
 * spliced in front. Status payloads go through the shared line builders, with times turned into
 * text here.
 */
#include "publish/mqtt_messages.h"

#include "records/message_lines.h"
#include "records/published_record.h"
#include "records/record_time.h"

namespace smd::publish {

std::string mqtt_device_topic(const std::string& prefix, std::uint32_t data_id, const char* kind) {
  return prefix + "/" + std::to_string(data_id) + "/" + kind;
}

std::string mqtt_host_status_topic(const std::string& prefix, const std::string& client_id) {
  return prefix + "/host/" + client_id + "/status";
}

std::string mqtt_record_payload(std::uint32_t data_id, std::int64_t seq, const OutboxRow& row) {
  PublishedRecord record = saved_record(data_id, row.record_type, row.record, row.time);
  record.restored = row.restored;
  // As the record line of `run` has it; a row saved before the history kept
  // the receive time has none.
  if (row.received_at_ms) {
    record.received_at =
        clock_text(SystemClock::time_point(std::chrono::milliseconds(*row.received_at_ms)));
  }
  const std::string line = record.json();
  std::string head = "{\"seq\":" + std::to_string(seq) + ",";
  // The key is left out, not written as null, for a row that carries no such seq.
  if (row.restored_from_seq) {
    head += "\"restoredFrom\":" + std::to_string(*row.restored_from_seq) + ",";
  }
  // Drops the record line's opening brace, since head brings its own and ends in a comma:
  // {"seq":12, is followed by "type":"record" and the rest. This needs json() to give a non-empty
  // object with nothing before its brace.
  return head + line.substr(1);
}

std::string mqtt_host_status(const std::string& status, const std::string& client_id,
                             const std::string& cause,
                             std::optional<std::chrono::system_clock::time_point> time) {
  return host_status_line(status, client_id, cause, time ? clock_text(*time) : "");
}

std::string mqtt_stopped_device_status(std::uint32_t data_id) {
  return stopped_status_line(data_id, clock_text(SystemClock::now()));
}

std::string mqtt_removed_device_status(std::uint32_t data_id,
                                       std::chrono::system_clock::time_point removed_at) {
  return removed_status_line(data_id, clock_text(removed_at));
}

}  // namespace smd::publish
