#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/records_namespace.h"

// Number and byte texts of the host's JSON lines and CSV rows.
namespace smd::records {

// Shortest decimal text that reads back to the same float, whether it is read
// as a float or as a double then narrowed to float (as JSON readers do). NaN
// and the infinities come out as "nan", "-nan", "inf", "-inf".
std::string format_float(float value);

// A float as a JSON number that reads back to the same value: null for NaN
// and infinity, which JSON cannot write, and "-0.0" for negative zero.
std::string json_number(float value);

// Lowercase hex, two digits per byte.
std::string hex_bytes(const unsigned char* data, std::size_t length);
void append_hex_bytes(std::string& out, const unsigned char* data, std::size_t length);

}  // namespace smd::records
