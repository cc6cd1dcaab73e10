#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/ttime.h"
#include "qv520/qv520_record_layout.h"

// One QV520 record: the readings of the latest poll round, the device's data
// id and the time the round completed. The byte image is a stored and
// exchanged format (published, saved to history, restored from cache):
// the layout of qv520_record_layout.h, no padding, every field little-endian.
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

static_assert(sizeof(QV520_Data_t) == qv520::kRecordLength, "the QV520 record's length");
static_assert(std::is_trivially_copyable<QV520_Data_t>::value, "records are copied as bytes");
static_assert(offsetof(QV520_Data_t, data_id) == qv520::kDataIdOffset, "record layout");
static_assert(offsetof(QV520_Data_t, regs_0101) == qv520::kRegs0101Offset, "record layout");
static_assert(offsetof(QV520_Data_t, regs_0300) == qv520::kRegs0300Offset, "record layout");
static_assert(offsetof(QV520_Data_t, val_0500) == qv520::kVal0500Offset, "record layout");
static_assert(offsetof(QV520_Data_t, val_0502) == qv520::kVal0502Offset, "record layout");
static_assert(offsetof(QV520_Data_t, val_0504) == qv520::kVal0504Offset, "record layout");
static_assert(offsetof(QV520_Data_t, stamp) == qv520::kStampOffset, "record layout");
static_assert(sizeof(QV520_Data_t::regs_0101) == 2 * qv520::kRegs0101Count, "record layout");
static_assert(sizeof(QV520_Data_t::regs_0300) == 2 * qv520::kRegs0300Count, "record layout");
static_assert(sizeof(QV520_Data_t::stamp) == qv520::kStampLength, "record layout");
static_assert(sizeof(float) == 4, "record floats are IEEE-754 single precision");
