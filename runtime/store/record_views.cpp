#include "store/record_views.h"

namespace smd_runtime {
namespace {

// SQLite has no function that reads a number out of a blob; hex() and
// instr() do it in plain SQL. `h` is the record's hex text.
std::string byte_sql(std::size_t offset) {
  const auto digit = [](std::size_t position) {
    return "(instr('0123456789ABCDEF', substr(h, " + std::to_string(position) + ", 1)) - 1)";
  };
  return "(" + digit(2 * offset + 1) + " * 16 + " + digit(2 * offset + 2) + ")";
}

std::string unsigned_sql(std::size_t offset, std::size_t bytes) {
  std::string sql = "(" + byte_sql(offset);
  for (std::size_t i = 1; i < bytes; ++i) {
    sql += " + (" + byte_sql(offset + i) + " << " + std::to_string(8 * i) + ")";
  }
  return sql + ")";
}

// 2 to the power `x` (an integer expression from -149 to 104) as an exact
// real, from shifts of at most 62 bits: no math functions needed.
std::string power_of_two_sql(const std::string& x) {
  return "(CASE WHEN " + x + " >= 0 THEN (1 << min(" + x + ", 62)) * 1.0 * (1 << max(" + x +
         " - 62, 0)) ELSE 1.0 / ((1 << min(-" + x + ", 62)) * 1.0 * (1 << min(max(-" + x +
         " - 62, 0), 62)) * (1 << max(-" + x + " - 124, 0))) END)";
}

// The IEEE-754 single-precision value of the bits in column `b`, exactly;
// NULL for NaN and infinity, as in the JSON lines.
std::string float_sql(const std::string& b) {
  const std::string exponent = "((" + b + " >> 23) & 255)";
  const std::string mantissa = "(" + b + " & 8388607)";
  const std::string scale = "(CASE WHEN " + exponent + " = 0 THEN -149 ELSE " + exponent +
                            " - 150 END)";
  return "(CASE WHEN " + exponent + " = 255 THEN NULL ELSE (CASE WHEN (" + b +
         " >> 31) = 1 THEN -1.0 ELSE 1.0 END) * (CASE WHEN " + exponent + " = 0 THEN " +
         mantissa + " ELSE " + mantissa + " + 8388608 END) * " + power_of_two_sql(scale) + " END)";
}

std::size_t element_size(FieldKind kind) { return kind == FieldKind::u16 ? 2 : 4; }

std::string view_sql(const RecordFormat& format) {
  // Inner: the rows of this format with their hex text. Middle: integers,
  // and each float's bits. Outer: the floats from their bits.
  std::string middle = "row_id, data_id, time, record";
  std::string outer = "row_id, data_id, time";
  for (const RecordField& field : format.fields) {
    for (std::size_t i = 0; i < field.count; ++i) {
      const std::string column =
          field.count == 1 ? field.name : field.name + "_" + std::to_string(i);
      const std::size_t offset = field.offset + i * element_size(field.kind);
      middle += ", " + unsigned_sql(offset, element_size(field.kind)) + " AS \"" + column + '"';
      outer += field.kind == FieldKind::f32
                   ? ", " + float_sql('"' + column + '"') + " AS \"" + column + '"'
                   : ", \"" + column + '"';
    }
  }
  outer += ", record";
  return "CREATE VIEW IF NOT EXISTS \"" + record_view_name(format) + "\" AS SELECT " + outer +
         " FROM (SELECT " + middle +
         " FROM (SELECT row_id, data_id, time, record, hex(record) AS h FROM records"
         " WHERE record_type = " +
         std::to_string(format.type) + " AND length(record) = " + std::to_string(format.length) +
         "));";
}

}  // namespace

std::string record_view_name(const RecordFormat& format) { return format.name + "_records"; }

std::string record_views_sql() {
  std::string sql;
  for (const RecordFormat& format : record_formats()) sql += view_sql(format);
  return sql;
}

std::string row_time_ms_sql() {
  const std::string has_offset =
      "((substr(time, -6, 1) IN ('+', '-') AND substr(time, -3, 1) = ':') OR"
      " substr(time, -1) = 'Z')";
  return "CAST(round((CASE WHEN " + has_offset +
         " THEN julianday(time) ELSE julianday(time, 'utc') END - 2440587.5) * 86400000.0)"
         " AS INTEGER)";
}

}  // namespace smd_runtime
