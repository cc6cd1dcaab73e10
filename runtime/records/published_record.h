#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/ttime.h"
#include "records/record_format.h"
#include "records/record_time.h"

// One record as the host saw it published, decoded once through the record
// format table: its JSON line, signal values, alarm time and history row all
// come from this one value.
namespace smd_runtime {

struct PublishedRecord {
  std::uint32_t data_id = 0;  // the publishing device's, as configured
  int type = 0;
  std::string bytes;                    // unchanged, as published
  const RecordFormat* format = nullptr;  // null: a type or length the table does not know
  // Every element of every field of the format, in field order; u16, u32 and
  // f32 are all exact as double.
  std::vector<double> values;
  std::optional<ttime> stamp;  // the device's, when the format has one
  // The stamp with its UTC offset; without a stamp, the host's clock when
  // the record arrived, with milliseconds.
  std::string time;
  bool restored = false;  // republished from the history, not polled

  // A single-element field's value; nullopt for an unknown field or record.
  std::optional<double> value(const std::string& field) const;

  // One JSON object, no newline:
  // {"type":"record","dataId":7,"recordType":5050,"time":"...+01:00",
  //  ["restored":true,] <fields: numbers, arrays for multi-element fields>,
  //  "record":"<hex>"}; an unknown record gives type, dataId, recordType,
  // time, "length" and "record". NaN and infinity are written as null.
  std::string json() const;

  // The cells of csv_columns(), RFC 4180 quoted where needed; an unknown
  // record leaves the value columns empty.
  std::string csv_row() const;
};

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

}  // namespace smd_runtime
