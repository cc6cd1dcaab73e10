/*
 * Builds the table of record formats on first use and answers lookups and column lists from it.
 * make_table sorts the entries by type and checks each one, so a layout that does not fit throws
 * std::logic_error before a caller sees the table. The CSV header and the analog signal names are
 * derived from that table. Each result is kept in a function-local static, so the references and
 * pointers handed out stay valid while the program runs.
 */
#include "records/record_format.h"

#include <algorithm>
#include <stdexcept>

#include "host/ttime.h"
#include "qv520/qv520_record_layout.h"

namespace smd::records {
namespace {

std::size_t element_size(FieldKind kind) { return kind == FieldKind::u16 ? 2 : 4; }

RecordFormat qv520_format() {
  RecordFormat f;
  f.type = kQV520RecordType;
  f.name = "qv520";
  f.length = qv520::kRecordLength;
  f.data_id_offset = qv520::kDataIdOffset;
  f.stamp_offset = qv520::kStampOffset;
  f.fields = {
      {qv520::kRegs0101Name, FieldKind::u16, qv520::kRegs0101Offset, qv520::kRegs0101Count},
      {qv520::kRegs0300Name, FieldKind::u16, qv520::kRegs0300Offset, qv520::kRegs0300Count},
      {qv520::kVal0500Name, FieldKind::f32, qv520::kVal0500Offset, 1},
      {qv520::kVal0502Name, FieldKind::f32, qv520::kVal0502Offset, 1},
      {qv520::kVal0504Name, FieldKind::f32, qv520::kVal0504Offset, 1},
  };
  f.analog_signals.assign(std::begin(qv520::kAnalogSignalNames),
                          std::end(qv520::kAnalogSignalNames));
  return f;
}

// A format that does not fit its own length, or names a signal it does not
// have, would decode garbage: the table is checked once, when first used.
void check(const RecordFormat& f) {
  // Throws, so the first mismatch ends the check and the message names the record type.
  const auto fail = [&](const std::string& what) {
    throw std::logic_error("record format " + std::to_string(f.type) + ": " + what);
  };
  if (f.data_id_offset + 4 > f.length) fail("data id past the end");
  if (f.stamp_offset + sizeof(ttime) > f.length) fail("stamp past the end");
  for (const RecordField& field : f.fields) {
    // A field of no elements is refused along with one that overruns. Three u16 elements at offset
    // 10 need a length of at least 16, as 10 + 3 * 2.
    if (field.count == 0 || field.offset + field.count * element_size(field.kind) > f.length) {
      fail("field " + field.name + " past the end");
    }
  }
  for (const std::string& signal : f.analog_signals) {
    const RecordField* field = f.field(signal);
    if (field == nullptr || field->kind != FieldKind::f32 || field->count != 1) {
      fail("analog signal " + signal + " is not a single float field");
    }
  }
}

std::vector<RecordFormat> make_table() {
  std::vector<RecordFormat> table = {qv520_format()};
  // Sorting makes the table order, and with it the CSV column order, independent of how the
  // initializer lists the formats.
  std::sort(table.begin(), table.end(),
            [](const RecordFormat& a, const RecordFormat& b) { return a.type < b.type; });
  for (const RecordFormat& f : table) check(f);
  return table;
}

// The linear search keeps names in the order they were first seen, which a sorted set would lose.
void add_once(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

// The pointer leads into this format's own vector, so it is good only while that vector is
// unchanged.
const RecordField* RecordFormat::field(const std::string& field_name) const {
  for (const RecordField& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

std::vector<std::string> RecordFormat::value_columns() const {
  std::vector<std::string> columns;
  for (const RecordField& f : fields) {
    if (f.count == 1) {
      columns.push_back(f.name);
      continue;
    }
    // An array field "x" of three elements gives x_0, x_1 and x_2.
    for (std::size_t i = 0; i < f.count; ++i) columns.push_back(f.name + "_" + std::to_string(i));
  }
  return columns;
}

const std::vector<RecordFormat>& record_formats() {
  static const std::vector<RecordFormat> table = make_table();
  return table;
}

const RecordFormat* find_record_format(int type, std::size_t length) {
  for (const RecordFormat& f : record_formats()) {
    // The first entry of the type decides: a wrong length gives null at once, without looking at
    // later entries.
    if (f.type == type) return f.length == length ? &f : nullptr;
  }
  return nullptr;
}

const std::vector<std::string>& analog_signal_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const RecordFormat& f : record_formats()) {
      for (const std::string& name : f.analog_signals) add_once(all, name);
    }
    return all;
  }();
  return names;
}

const std::vector<std::string>& csv_columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> all = {"dataId", "recordType", "time"};
    for (const RecordFormat& f : record_formats()) {
      // Formats that share a column name share one CSV column, placed where the first of them put
      // it.
      for (const std::string& column : f.value_columns()) add_once(all, column);
    }
    all.push_back("record");
    return all;
  }();
  return columns;
}

}  // namespace smd::records
