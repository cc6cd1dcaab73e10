#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host/ttime.h"

// The host's view of the QV520 record: it knows the published byte format,
// not the plug-in's structure, so it decodes field by field from the bytes.
namespace smd_runtime {

struct QV520Reading {
  std::uint32_t data_id;
  std::uint16_t regs_0101[2];
  std::uint16_t regs_0300[32];
  float val_0500, val_0502, val_0504;
  ttime stamp;
};

constexpr int kQV520RecordTypeId = 5050;
constexpr std::size_t kQV520RecordLength = 91;

// nullopt unless exactly 91 bytes.
std::optional<QV520Reading> decode_qv520_record(const unsigned char* data, std::size_t length);

// "2026-12-18T09:30:01"; an all-zero stamp (no date) gives "0000-00-00T00:00:00".
std::string format_stamp(const ttime& stamp);

// Shortest decimal text that reads back to the same float, whether it is read
// as a float or as a double then narrowed to float (as JSON readers do). NaN
// and the infinities come out as "nan", "-nan", "inf", "-inf".
std::string format_float(float value);

// A float as a JSON number that reads back to the same value: null for NaN
// and infinity, which JSON cannot write, and "-0.0" for negative zero.
std::string json_number(float value);

// One JSON object, no newline. A 91-byte record of type 5050 gives
// {"dataId":7,"recordType":5050,"time":"...","regs_0101":[..],"regs_0300":[..],
//  "val_0500":1500,"val_0502":..,"val_0504":..,"record":"<182 hex digits>"};
// anything else gives dataId, recordType and the record as hex. A float that
// is NaN or infinite is written as null, since JSON has no such numbers.
std::string record_json(std::uint32_t data_id, int record_type, const unsigned char* data,
                        std::size_t length);

// Lowercase hex, two digits per byte.
std::string hex_bytes(const unsigned char* data, std::size_t length);

}  // namespace smd_runtime
