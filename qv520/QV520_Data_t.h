#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/ttime.h"

// One QV520 record: the readings of the latest poll round, the device's data
// id and the time the round completed. The byte image is a stored and
// exchanged format (published, saved to history, restored from cache):
// 91 bytes, no padding, every field little-endian.
#pragma pack(push, 1)
struct QV520_Data_t {
  std::uint32_t data_id;
  std::uint16_t regs_0101[2];
  std::uint16_t regs_0300[32];
  float val_0500;
  float val_0502;
  float val_0504;
  ttime stamp;
};
#pragma pack(pop)

static_assert(sizeof(QV520_Data_t) == 91, "the QV520 record is 91 bytes on the wire");
static_assert(std::is_trivially_copyable<QV520_Data_t>::value, "records are copied as bytes");
static_assert(offsetof(QV520_Data_t, data_id) == 0, "record layout");
static_assert(offsetof(QV520_Data_t, regs_0101) == 4, "record layout");
static_assert(offsetof(QV520_Data_t, regs_0300) == 8, "record layout");
static_assert(offsetof(QV520_Data_t, val_0500) == 72, "record layout");
static_assert(offsetof(QV520_Data_t, val_0502) == 76, "record layout");
static_assert(offsetof(QV520_Data_t, val_0504) == 80, "record layout");
static_assert(offsetof(QV520_Data_t, stamp) == 84, "record layout");
static_assert(sizeof(float) == 4, "record floats are IEEE-754 single precision");
