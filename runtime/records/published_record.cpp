/*
 * Turns a record's raw bytes into a PublishedRecord by walking the fields of its format, and
 * writes that value out as JSON or CSV. The three ways in, decode_record(), decode_arrival() and
 * saved_record(), share decode() and differ in where the time texts come from. `values` is one
 * flat list in field order, so each reader of it keeps a running index in step with the field
 * counts. pack_arrival() and unpack_arrival() carry an undecoded arrival through a byte queue, and
 * read_stamp() and read_field() read single items without a full decode.
 */
#include "records/published_record.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "records/record_codec.h"

namespace smd::records {
namespace {

// Low byte first, whatever the host's byte order: the bytes 34 12 give 0x1234.
std::uint32_t read_u16(const unsigned char* p) { return p[0] | (p[1] << 8); }

std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float read_f32(const unsigned char* p) {
  const std::uint32_t bits = read_u32(p);
  float value;
  // Copies the bit pattern instead of converting the number: 00 00 80 3F is read as 0x3F800000,
  // which becomes 1.0f.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double read_element(FieldKind kind, const unsigned char* p) {
  switch (kind) {
    case FieldKind::u16:
      return read_u16(p);
    case FieldKind::u32:
      return read_u32(p);
    case FieldKind::f32:
      return read_f32(p);
  }
  return 0;
}

// Must agree with the widths read_element() reads, since decode() steps through array fields by
// it; a new FieldKind needs a case in both.
std::size_t element_size(FieldKind kind) { return kind == FieldKind::u16 ? 2 : 4; }

// Integers print as integers; a float field's value is a float widened, so
// narrowing it back is exact.
std::string number_text(FieldKind kind, double value, bool json) {
  if (kind != FieldKind::f32) return std::to_string(static_cast<std::uint32_t>(value));
  const float f = static_cast<float>(value);
  return json ? json_number(f) : format_float(f);
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // Room for any 64-bit integer, which takes at most 20 characters with its sign, so the result's
  // error code needs no check.
  char text[24];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  out.append(text, end.ptr);
}

void append_json_number(std::string& out, FieldKind kind, double value) {
  if (kind != FieldKind::f32) return append_integer(out, static_cast<std::uint32_t>(value));
  out += json_number(static_cast<float>(value));
}

// Accepts a closing Z or a tail shaped like "+01:00", with the sign six characters from the end
// and the colon three. "2024-01-01 10:00:00" has a colon in the sign's place and "2024-01-01" a
// dash in the colon's, so neither passes for a time with an offset.
bool has_utc_offset(const std::string& time) {
  if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) return true;
  return time.size() >= 6 && (time[time.size() - 6] == '+' || time[time.size() - 6] == '-') &&
         time[time.size() - 3] == ':';
}

// Fills in everything but the time texts and `restored`, which the callers set. With null data or
// an unknown type or length, the record keeps its bytes, if any, but has no format, values or
// stamp.
PublishedRecord decode(std::uint32_t data_id, int type, const unsigned char* data,
                       std::size_t length) {
  PublishedRecord record;
  record.data_id = data_id;
  record.type = type;
  if (data != nullptr) record.bytes.assign(reinterpret_cast<const char*>(data), length);
  record.format = data != nullptr ? find_record_format(type, length) : nullptr;
  if (record.format == nullptr) return record;
  const RecordFormat& format = *record.format;
  std::size_t elements = 0;
  for (const RecordField& field : format.fields) elements += field.count;
  record.values.reserve(elements);
  for (const RecordField& field : format.fields) {
    for (std::size_t i = 0; i < field.count; ++i) {
      // No bounds check here: the format was looked up by this very length, and its offsets are
      // relied on to lie within it.
      record.values.push_back(
          read_element(field.kind, data + field.offset + i * element_size(field.kind)));
    }
  }
  record.stamp = read_stamp(format, data);
  return record;
}

// What pack_arrival writes before the record's bytes, in this order.
struct PackedHead {
  // The struct is copied as raw memory, padding included, so packed bytes suit only a reader built
  // with the same layout; they are not a storage or wire format.
  std::uint32_t data_id;
  std::int32_t type;
  std::int64_t received_ms;
  std::uint64_t seq;
  std::uint32_t length;
  std::uint8_t restored;
  std::uint8_t has_stamp;
  ttime stamp;
};

}  // namespace

// Sums the counts of the fields passed to find the value's index: after fields of 1 and 4
// elements, the next one is at index 5.
std::optional<double> PublishedRecord::value(const std::string& field) const {
  if (format == nullptr) return std::nullopt;
  std::size_t at = 0;
  for (const RecordField& f : format->fields) {
    if (f.name == field) {
      if (f.count != 1) return std::nullopt;
      return values[at];
    }
    at += f.count;
  }
  return std::nullopt;
}

std::string PublishedRecord::json() const {
  // Names come from the format table and times hold only digits and
  // separators: nothing here needs escaping. Appended in place: this runs
  // once per record on the writer thread, and every temporary shows there.
  std::string out;
  // An estimate that saves regrowing: 10 values and 40 bytes reserve 128 + 80 + 80 = 288
  // characters. A longer line still comes out right.
  out.reserve(128 + 8 * values.size() + 2 * bytes.size());
  out += "{\"type\":\"record\",\"dataId\":";
  append_integer(out, data_id);
  out += ",\"recordType\":";
  append_integer(out, type);
  out += ",\"time\":\"";
  out += time;
  out += '"';
  if (!received_at.empty()) {
    out += ",\"receivedAt\":\"";
    out += received_at;
    out += '"';
  }
  if (restored) out += ",\"restored\":true";
  if (format == nullptr) {
    out += ",\"length\":";
    append_integer(out, bytes.size());
  } else {
    std::size_t at = 0;
    for (const RecordField& field : format->fields) {
      out += ",\"";
      out += field.name;
      out += "\":";
      if (field.count > 1) out += '[';
      for (std::size_t i = 0; i < field.count; ++i) {
        if (i) out += ',';
        // `at` runs on across fields, so exactly one value must be consumed per element or all
        // later fields shift.
        append_json_number(out, field.kind, values[at++]);
      }
      if (field.count > 1) out += ']';
    }
  }
  out += ",\"record\":\"";
  append_hex_bytes(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out += "\"}";
  return out;
}

// Cells are placed by column position: dataId, type and time first, the record's bytes last, and
// the values between them found by name. A field `x` with three elements goes to x_0, x_1 and x_2.
std::string PublishedRecord::csv_row() const {
  const std::vector<std::string>& columns = csv_columns();
  std::vector<std::string> cells(columns.size());
  cells[0] = std::to_string(data_id);
  cells[1] = std::to_string(type);
  cells[2] = csv_field(time);
  cells.back() = hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (format != nullptr) {
    std::size_t at = 0;
    for (const RecordField& field : format->fields) {
      for (std::size_t i = 0; i < field.count; ++i, ++at) {
        const std::string column =
            field.count == 1 ? field.name : field.name + "_" + std::to_string(i);
        // Between the time and the record's bytes: the value columns.
        const auto found = std::find(columns.begin() + 3, columns.end() - 1, column);
        // The end of the search range is the bytes' column, so reaching it means there is no such
        // column, and the value is left out of the row.
        if (found != columns.end() - 1) {
          cells[static_cast<std::size_t>(found - columns.begin())] =
              csv_field(number_text(field.kind, values[at], false));
        }
      }
    }
  }
  std::string line;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (c) line += ',';
    line += cells[c];
  }
  return line;
}

PublishedRecord decode_record(std::uint32_t data_id, int type, const unsigned char* data,
                              std::size_t length, SystemClock::time_point received, bool restored) {
  PublishedRecord record = decode(data_id, type, data, length);
  record.time = record.stamp ? stamp_text(*record.stamp, received) : clock_text(received);
  record.restored = restored;
  return record;
}

// Cuts off the part below a millisecond: 1.9999 s after the epoch gives 1999.
std::int64_t received_ms_of(SystemClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

namespace {

SystemClock::time_point received_time(const RecordArrival& record) {
  return SystemClock::time_point(std::chrono::milliseconds(record.received_ms));
}

}  // namespace

std::string record_time_text(const RecordArrival& record) {
  const SystemClock::time_point received = received_time(record);
  return record.stamp ? stamp_text(*record.stamp, received) : clock_text(received);
}

// Takes seven consecutive bytes at the stamp's offset, in ttime's member order, without checking
// their values or the length.
ttime read_stamp(const RecordFormat& format, const unsigned char* data) {
  const unsigned char* s = data + format.stamp_offset;
  return ttime{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
}

std::optional<double> read_field(const RecordFormat& format, const unsigned char* data,
                                 const std::string& field) {
  const RecordField* f = format.field(field);
  if (f == nullptr || f->count != 1) return std::nullopt;
  return read_element(f->kind, data + f->offset);
}

PublishedRecord decode_arrival(const RecordArrival& record) {
  PublishedRecord published =
      decode(record.data_id, record.type,
             reinterpret_cast<const unsigned char*>(record.bytes.data()), record.bytes.size());
  published.time = record_time_text(record);
  published.received_at = clock_text(received_time(record));
  published.restored = record.restored;
  return published;
}

// Appends without clearing `out`, so one buffer can be reused or hold other bytes before the
// arrival.
void pack_arrival(const RecordArrival& record, std::string& out) {
  // Zeroed first, so the stamp member has a defined value when the record has none; has_stamp
  // tells the two cases apart.
  PackedHead head{};
  head.data_id = record.data_id;
  head.type = record.type;
  head.received_ms = record.received_ms;
  head.seq = record.seq;
  head.length = static_cast<std::uint32_t>(record.bytes.size());
  head.restored = record.restored ? 1 : 0;
  head.has_stamp = record.stamp ? 1 : 0;
  if (record.stamp) head.stamp = *record.stamp;
  out.append(reinterpret_cast<const char*>(&head), sizeof head);
  out.append(record.bytes.data(), record.bytes.size());
}

std::optional<RecordArrival> unpack_arrival(std::string_view packed) {
  PackedHead head;
  if (packed.size() < sizeof head) return std::nullopt;
  std::memcpy(&head, packed.data(), sizeof head);
  // The rest must be exactly the record's bytes: a truncated text and one with extra bytes at the
  // end are both refused. The subtraction cannot wrap, as the size was checked above.
  if (packed.size() - sizeof head != head.length) return std::nullopt;
  RecordArrival record;
  record.data_id = head.data_id;
  record.type = head.type;
  record.received_ms = head.received_ms;
  record.seq = head.seq;
  record.restored = head.restored != 0;
  if (head.has_stamp) record.stamp = head.stamp;
  // A view, not a copy: the buffer behind `packed` must outlive the use of the returned arrival.
  record.bytes = packed.substr(sizeof head);
  return record;
}

PublishedRecord saved_record(std::uint32_t data_id, int type, const std::string& bytes,
                             const std::string& saved_time) {
  PublishedRecord record =
      decode(data_id, type, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The saved text is replaced only when it lacks an offset and the bytes give a stamp; without a
  // stamp it is kept as it is.
  record.time =
      record.stamp && !has_utc_offset(saved_time) ? stamp_text(*record.stamp) : saved_time;
  return record;
}

// Joins the same csv_columns() that csv_row() places its cells by, so header and rows stay in step
// when the columns change.
std::string csv_header() {
  std::string line;
  for (const std::string& column : csv_columns()) {
    if (!line.empty()) line += ',';
    line += column;
  }
  return line;
}

// Text without a special character comes back unchanged; a"b becomes "a""b".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace smd::records
