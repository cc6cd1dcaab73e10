#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ttime.h"
#include "records/record_format.h"
#include "records/record_time.h"
#include "records/records_namespace.h"

// One record as the host saw it published, decoded once through the record
// format table: its JSON line, signal values, alarm time and history row all
// come from this one value.
namespace smd::records {

struct PublishedRecord {
  std::uint32_t data_id = 0;  // the publishing device's, as configured
  int type = 0;
  std::string bytes;                     // unchanged, as published
  const RecordFormat* format = nullptr;  // null: a type or length the table does not know
  // Every element of every field of the format, in field order; u16, u32 and
  // f32 are all exact as double.
  std::vector<double> values;
  std::optional<ttime> stamp;  // the device's, when the format has one
  // The stamp with its UTC offset; without a stamp, the host's clock when
  // the record arrived, with milliseconds.
  std::string time;
  // When the host received it, with milliseconds and offset; empty for a
  // record read back from the history, which keeps no such time.
  std::string received_at;
  bool restored = false;  // republished from the history, not polled

  // A single-element field's value; nullopt for an unknown field or record.
  std::optional<double> value(const std::string& field) const;

  // One JSON object, no newline:
  // {"type":"record","dataId":7,"recordType":5050,"time":"...+01:00",
  //  ["receivedAt":"...",] ["restored":true,] <fields: numbers, arrays for multi-element fields>,
  //  "record":"<hex>"}; an unknown record gives type, dataId, recordType,
  // time, "length" and "record". NaN and infinity are written as null.
  std::string json() const;

  // The cells of csv_columns(), RFC 4180 quoted where needed; an unknown
  // record leaves the value columns empty.
  std::string csv_row() const;
};

// A record as the bus thread hands it on when the device publishes it: its
// bytes and what is known then. Every text form is made later, once, from
// this, by the writer that needs it.
struct RecordArrival {
  std::uint32_t data_id = 0;
  int type = 0;
  std::int64_t received_ms = 0;  // the host's clock: milliseconds since 1970 UTC
  std::uint64_t seq = 0;         // 1, 2, ... among the device's records in this run
  bool restored = false;
  std::optional<ttime> stamp;  // the device's, when its format has one
  std::string_view bytes;      // as published; only valid during the call it is given to
};

// The receive time of a clock reading, as RecordArrival keeps it.
std::int64_t received_ms_of(SystemClock::time_point time);

// The record's `time` text: its stamp with the offset then, else the receive time.
std::string record_time_text(const RecordArrival& record);

// The stamp of a record of `format` (whose length the bytes have).
ttime read_stamp(const RecordFormat& format, const unsigned char* data);

// A single-element field of a record of `format`, read from its bytes;
// nullopt for an unknown or array field.
std::optional<double> read_field(const RecordFormat& format, const unsigned char* data,
                                 const std::string& field);

// Decoded, with its time and receive time texts.
PublishedRecord decode_arrival(const RecordArrival& record);

// A RecordArrival as bytes of its own, for a writer's queue: `pack_arrival`
// appends it to `out`; `unpack_arrival` reads one back, its bytes pointing
// into `packed`. nullopt for a text that is not a packed arrival.
void pack_arrival(const RecordArrival& record, std::string& out);
std::optional<RecordArrival> unpack_arrival(std::string_view packed);

// Made when the device publishes: `received` is the host's clock then.
PublishedRecord decode_record(std::uint32_t data_id, int type, const unsigned char* data,
                              std::size_t length, SystemClock::time_point received,
                              bool restored = false);

// A record read back from the history with the time saved beside it. A time
// saved before times carried their offset is written again from the stamp.
PublishedRecord saved_record(std::uint32_t data_id, int type, const std::string& bytes,
                             const std::string& saved_time);

// The CSV header line for csv_row().
std::string csv_header();

// RFC 4180: a field with a comma, quote or line break is quoted, quotes doubled.
std::string csv_field(const std::string& text);

}  // namespace smd::records
