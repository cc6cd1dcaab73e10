#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/records_namespace.h"

// Everything the host knows about a record type, in one table keyed by the
// type id: its length, where its fields sit, which of them are analog
// signals, and from that its JSON members, CSV columns and history view.
// A record whose type is not in the table, or whose length is not its
// type's, is still published and saved, as its type, length and bytes.
namespace smd::records {

enum class FieldKind { u16, u32, f32 };

struct RecordField {
  std::string name;  // JSON member and, with "_<i>" for arrays, CSV and view column
  FieldKind kind;
  std::size_t offset;
  std::size_t count;  // elements; more than one is written as an array
};

struct RecordFormat {
  int type;
  std::string name;  // the history view is "<name>_records"
  std::size_t length;
  std::size_t data_id_offset;       // u32
  std::size_t stamp_offset;         // ttime, the device's local time
  std::vector<RecordField> fields;  // the readings, in record order
  // f32 fields of one element the host checks as the device's analog signals.
  std::vector<std::string> analog_signals;

  const RecordField* field(const std::string& field_name) const;
  // The readings' columns: "name" for a single value, "name_0".. for arrays.
  std::vector<std::string> value_columns() const;
};

// The table, in type order.
const std::vector<RecordFormat>& record_formats();

// The format of a record of this type and length; null if there is none.
const RecordFormat* find_record_format(int type, std::size_t length);

// Every analog signal name the table knows, in table order, each once.
const std::vector<std::string>& analog_signal_names();

// The history CSV: dataId, recordType, time, every known format's value
// columns (each name once, in table order), record.
const std::vector<std::string>& csv_columns();

}  // namespace smd::records
