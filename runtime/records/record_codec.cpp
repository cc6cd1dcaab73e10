#include "records/record_codec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace smd_runtime {
namespace {

// Offsets of the published record; the format is fixed, whatever the
// compiler would do with a structure.
constexpr std::size_t kDataIdOffset = 0;
constexpr std::size_t kRegs0101Offset = 4;
constexpr std::size_t kRegs0300Offset = 8;
constexpr std::size_t kVal0500Offset = 72;
constexpr std::size_t kVal0502Offset = 76;
constexpr std::size_t kVal0504Offset = 80;
constexpr std::size_t kStampOffset = 84;

std::uint16_t read_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float read_f32(const unsigned char* p) {
  const std::uint32_t bits = read_u32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

template <std::size_t N>
void append_array(std::string& out, const std::uint16_t (&values)[N]) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  out += ']';
}

}  // namespace

std::optional<QV520Reading> decode_qv520_record(const unsigned char* data, std::size_t length) {
  if (data == nullptr || length != kQV520RecordLength) return std::nullopt;
  QV520Reading reading{};
  reading.data_id = read_u32(data + kDataIdOffset);
  for (std::size_t i = 0; i < 2; ++i) reading.regs_0101[i] = read_u16(data + kRegs0101Offset + 2 * i);
  for (std::size_t i = 0; i < 32; ++i) reading.regs_0300[i] = read_u16(data + kRegs0300Offset + 2 * i);
  reading.val_0500 = read_f32(data + kVal0500Offset);
  reading.val_0502 = read_f32(data + kVal0502Offset);
  reading.val_0504 = read_f32(data + kVal0504Offset);
  const unsigned char* stamp = data + kStampOffset;
  reading.stamp = ttime{stamp[0], stamp[1], stamp[2], stamp[3], stamp[4], stamp[5], stamp[6]};
  return reading;
}

std::string format_stamp(const ttime& stamp) {
  const unsigned year = stamp.year_lo | (static_cast<unsigned>(stamp.year_hi) << 8);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", year, unsigned{stamp.month},
                unsigned{stamp.day}, unsigned{stamp.hour}, unsigned{stamp.minute},
                unsigned{stamp.second});
  return text;
}

std::string format_float(float value) {
  char text[64];  // the longest shortest form of a double is 24 characters
  std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  if (std::isfinite(value)) {
    // JSON readers (jsoncpp among them) parse a double and narrow it. For a
    // very few floats (0x15AE43FD, 7.038531e-26, is one) that second rounding
    // misses the float the shortest text stands for; those get the shortest
    // text of the float's exact value as a double, which both ways read back.
    double as_double = 0;
    std::from_chars(text, result.ptr, as_double);
    if (static_cast<float>(as_double) != value) {
      result = std::to_chars(text, text + sizeof text, static_cast<double>(value));
    }
  }
  return std::string(text, result.ptr);
}

// JSON has no NaN or infinity. A bare "-0" is read by common parsers as the
// integer 0, which drops the sign, so negative zero keeps a fraction part.
std::string json_number(float value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0f && std::signbit(value)) return "-0.0";
  return format_float(value);
}

std::string hex_bytes(const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string record_json(std::uint32_t data_id, int record_type, const unsigned char* data,
                        std::size_t length) {
  std::string out = "{\"dataId\":" + std::to_string(data_id) +
                    ",\"recordType\":" + std::to_string(record_type);
  const std::optional<QV520Reading> reading =
      record_type == kQV520RecordTypeId ? decode_qv520_record(data, length) : std::nullopt;
  if (reading) {
    // The stamp text holds only digits and separators: nothing to escape.
    out += ",\"time\":\"" + format_stamp(reading->stamp) + '"';
    out += ",\"regs_0101\":";
    append_array(out, reading->regs_0101);
    out += ",\"regs_0300\":";
    append_array(out, reading->regs_0300);
    out += ",\"val_0500\":" + json_number(reading->val_0500);
    out += ",\"val_0502\":" + json_number(reading->val_0502);
    out += ",\"val_0504\":" + json_number(reading->val_0504);
  }
  out += ",\"record\":\"";
  if (data != nullptr) out += hex_bytes(data, length);
  out += "\"}";
  return out;
}

}  // namespace smd_runtime
