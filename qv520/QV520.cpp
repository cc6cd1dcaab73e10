#include "qv520/QV520.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "qv520/fixed_point.h"
#include "qv520/qv520_registers.h"

static_assert(qv520::kStatusCount == qv520::kRegs0101Count, "the status block fills regs_0101");
static_assert(qv520::kTableCount == qv520::kRegs0300Count, "the register table fills regs_0300");

namespace {

// Poll steps: which block the next response answers.
constexpr std::int32_t kAwaitStatus = 1;
constexpr std::int32_t kAwaitTable = 2;
constexpr std::int32_t kAwaitValues = 3;

constexpr std::int32_t kQV520BaudRate = 9600;

}  // namespace

QV520::QV520() {
  device_type_ = "qv520";
  baud_rate_ = kQV520BaudRate;
  port_flag_ = 1;
}

QV520::~QV520() = default;

int QV520::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  poll_step_ = kAwaitStatus;
  modbus_read_registers(qv520::kStatusStart, qv520::kStatusCount);
  return 1;
}

// Every response is taken as the answer to the read the current step issued;
// the register table it came from does not matter.
int QV520::process_payload(SPModbus::tab_type /*tab*/, unsigned int count) {
  switch (poll_step_) {
    case kAwaitStatus:
      return take_status_block(count);
    case kAwaitTable:
      return take_table_block(count);
    case kAwaitValues:
      return take_values_block(count);
    default:
      return 1;
  }
}

int QV520::take_status_block(unsigned int count) {
  if (count < qv520::kStatusCount) return refuse_short_block("0x0101", count, qv520::kStatusCount);
  data_.regs_0101[0] = reg_buf_[0];
  data_.regs_0101[1] = reg_buf_[1];
  poll_step_ = kAwaitTable;
  modbus_read_registers(qv520::kTableStart, qv520::kTableCount);
  return 1;
}

// A short table updates only the registers it delivered; a long one cannot
// overrun the record: registers past the 32 the record holds are dropped.
int QV520::take_table_block(unsigned int count) {
  const unsigned int kept = std::min<unsigned int>(count, qv520::kTableCount);
  std::memcpy(data_.regs_0300, reg_buf_, kept * sizeof(std::uint16_t));
  poll_step_ = kAwaitValues;
  modbus_read_registers(qv520::kValuesStart, qv520::kValuesCount);
  return 1;
}

int QV520::take_values_block(unsigned int count) {
  if (count < qv520::kValuesCount) return refuse_short_block("0x0500", count, qv520::kValuesCount);
  float values[3];
  for (unsigned k = 0; k < 3; ++k) {
    const unsigned integer_at = qv520::kIntegerPartIndex + 2 * k;
    const unsigned fraction_at = qv520::kFractionPartIndex + 2 * k;
    values[k] = qv520::decode_fixed_point(
        qv520::signed_pair(reg_buf_[integer_at], reg_buf_[integer_at + 1]),
        qv520::signed_pair(reg_buf_[fraction_at], reg_buf_[fraction_at + 1]));
  }
  data_.val_0500 = values[0];
  data_.val_0502 = values[1];
  data_.val_0504 = values[2];
  RoundDone();
  return 0;
}

// Fixed positions of a short block would hold the previous block's
// registers; publishing them as this round's readings would be wrong.
int QV520::refuse_short_block(const char* block, unsigned int count, unsigned int needed) const {
  std::cout << data_id_ << " short response to the " << block << " read: " << count << " of "
            << needed << " registers, round dropped" << std::endl;
  return 0;
}
