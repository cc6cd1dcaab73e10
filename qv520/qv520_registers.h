#pragma once

// The QV520's register map: the three blocks one poll round reads, in order.
namespace qv520 {

constexpr int kStatusStart = 0x0101;  // 2 registers, kept raw
constexpr int kStatusCount = 2;
constexpr int kTableStart = 0x0300;  // 32 registers, kept raw
constexpr int kTableCount = 32;
constexpr int kValuesStart = 0x0500;  // 18 registers: three fixed-point values
constexpr int kValuesCount = 18;

// Within the values block: integer parts at 0..5, fraction parts at 12..17,
// each part a high/low register pair (6..11 are read and not used).
constexpr unsigned kIntegerPartIndex = 0;
constexpr unsigned kFractionPartIndex = 12;

}  // namespace qv520
