#pragma once

#include <cstdint>

namespace qv520 {

// A 32-bit two's-complement number from a high and a low register.
inline std::int32_t signed_pair(std::uint16_t high, std::uint16_t low) {
  const std::uint32_t bits = (static_cast<std::uint32_t>(high) << 16) | low;
  return static_cast<std::int32_t>(bits);
}

// (integer + fraction / 1e8) * 1000, one single-precision rounding per step
// and in this order. Published values must be bit-identical whatever the
// compiler, so no step may be fused, reordered or done in double.
inline float decode_fixed_point(std::int32_t integer_part, std::int32_t fraction_part) {
  constexpr float kFractionScale = 100000000.0f;  // bit pattern 0x4CBEBC20
  constexpr float kValueScale = 1000.0f;          // bit pattern 0x447A0000
  const float integer = static_cast<float>(integer_part);
  const float fraction = static_cast<float>(fraction_part);
  const float scaled_fraction = fraction / kFractionScale;
  const float sum = integer + scaled_fraction;
  return sum * kValueScale;
}

}  // namespace qv520
