#include "records/record_codec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace smd::records {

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
  std::string out;
  append_hex_bytes(out, data, length);
  return out;
}

void append_hex_bytes(std::string& out, const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 * length);
  char* at = &out[start];
  for (std::size_t i = 0; i < length; ++i) {
    *at++ = kDigits[data[i] >> 4];
    *at++ = kDigits[data[i] & 0x0F];
  }
}

}  // namespace smd::records
