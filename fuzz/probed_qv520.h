#pragma once

#include <array>
#include <cstring>

#include "qv520/QV520.h"

namespace qv520_fuzz {

// A QV520 whose template state the fuzzers can read to check invariants.
class ProbedQV520 : public QV520 {
 public:
  using QV520::alarm_ids_;
  using QV520::b_mode_;
  using QV520::data_;
  using QV520::signal_names_;
};

using RecordBytes = std::array<unsigned char, sizeof(QV520_Data_t)>;

inline RecordBytes bytes_of(const QV520_Data_t& record) {
  RecordBytes bytes;
  std::memcpy(bytes.data(), &record, sizeof(QV520_Data_t));
  return bytes;
}

}  // namespace qv520_fuzz
