// The three values of the 0x0500 block, decoded by the driver: single
// precision, one rounding per step, in a fixed order, so that published
// values are bit-identical whatever the build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "support/device_probes.h"

namespace {

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

float float_from_bits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Register halves of a 32-bit part, high first, as the device sends them.
struct Part {
  std::uint16_t high;
  std::uint16_t low;
};

Part part_of(std::int64_t value) {
  const auto bits = static_cast<std::uint32_t>(value & 0xFFFFFFFF);
  return Part{static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
}

// The reference: every step is done in double, whose 53 bits hold the exact
// sum, product or quotient of two floats well enough that one rounding to
// float afterwards gives the correctly rounded single-precision step.
float reference_value(Part integer, Part fraction) {
  auto as_signed = [](Part p) {
    std::int64_t v = static_cast<std::int64_t>(p.high) * 65536 + p.low;
    if (v >= (std::int64_t{1} << 31)) v -= std::int64_t{1} << 32;
    return v;
  };
  const float divisor = float_from_bits(0x4CBEBC20);  // 100,000,000
  const float factor = float_from_bits(0x447A0000);   // 1,000
  volatile float a = static_cast<float>(static_cast<double>(as_signed(integer)));
  volatile float b = static_cast<float>(static_cast<double>(as_signed(fraction)));
  volatile float q = static_cast<float>(static_cast<double>(b) / static_cast<double>(divisor));
  volatile float s = static_cast<float>(static_cast<double>(a) + static_cast<double>(q));
  volatile float v = static_cast<float>(static_cast<double>(s) * static_cast<double>(factor));
  return v;
}

// Puts one value's parts into the 0x0500 block buffer at slot k (0, 1, 2).
void place(QV520Probe& device, unsigned k, Part integer, Part fraction) {
  device.reg_buf_[2 * k] = integer.high;
  device.reg_buf_[2 * k + 1] = integer.low;
  device.reg_buf_[12 + 2 * k] = fraction.high;
  device.reg_buf_[13 + 2 * k] = fraction.low;
}

float decoded(const QV520Probe& device, unsigned k) {
  const float values[] = {device.data_.val_0500, device.data_.val_0502, device.data_.val_0504};
  return values[k];
}

void complete_values_step(QV520Probe& device) {
  device.poll_step_ = 3;
  ASSERT_EQ(device.process_payload(SPModbus::HOLDING_REGISTERS, 18), 0);
}

struct DecodeCase {
  const char* what;
  Part integer;
  Part fraction;
  std::uint32_t expected_bits;
};

TEST(ValuesBlock, DecodesTheTableBitForBitInEachSlot) {
  const DecodeCase cases[] = {
      {"1 and 50,000,000", {0x0000, 0x0001}, {0x02FA, 0xF080}, 0x44BB8000},        // 1500
      {"2 and -50,000,000", {0x0000, 0x0002}, {0xFD05, 0x0F80}, 0x44BB8000},       // 1500
      {"-1 and 0", {0xFFFF, 0xFFFF}, {0x0000, 0x0000}, 0xC47A0000},                // -1000
      {"1 and 100,000,000", {0x0000, 0x0001}, {0x05F5, 0xE100}, 0x44FA0000},       // 2000
      {"1 and 1: fraction lost", {0x0000, 0x0001}, {0x0000, 0x0001}, 0x447A0000},  // 1000
      {"16,777,217 rounds to 24 bits",
       {0x0100, 0x0001},
       {0x0000, 0x0000},
       0x507A0000},                                                            // 16,777,216,000
      {"0 and -100,000,000", {0x0000, 0x0000}, {0xFA0A, 0x1F00}, 0xC47A0000},  // -1000
      {"zero", {0x0000, 0x0000}, {0x0000, 0x0000}, 0x00000000},
      {"largest integer part", {0x7FFF, 0xFFFF}, {0x0000, 0x0000}, 0x53FA0000},   // 2^31 * 1000
      {"smallest integer part", {0x8000, 0x0000}, {0x0000, 0x0000}, 0xD3FA0000},  // -2^31 * 1000
  };
  EXPECT_EQ(float_from_bits(0x507A0000), 16777216000.0f);
  for (const DecodeCase& c : cases) {
    for (unsigned k = 0; k < 3; ++k) {
      SCOPED_TRACE(std::string(c.what) + ", slot " + std::to_string(k));
      QV520Probe device;
      place(device, k, c.integer, c.fraction);
      for (unsigned unused = 6; unused < 12; ++unused) device.reg_buf_[unused] = 0x7777;
      testing::internal::CaptureStdout();
      complete_values_step(device);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(bits_of(decoded(device, k)), c.expected_bits) << decoded(device, k);
      for (unsigned other = 0; other < 3; ++other) {
        if (other != k) {
          EXPECT_EQ(bits_of(decoded(device, other)), 0u);
        }
      }
    }
  }
}

// Random register sets through the driver against the reference above. The
// mix covers plain register noise (negative parts, fractions far beyond
// 100,000,000), readings of the expected shape, integer parts beyond 24 bits
// where single precision visibly rounds, and near-zero integer parts where
// the fraction's quotient is not swamped by the sum.
TEST(ValuesBlock, AgreesWithTheSinglePrecisionReferenceOnRandomRegisters) {
  constexpr int kRegisterSets = 100000;
  std::mt19937_64 random(20261218);
  std::uniform_int_distribution<int> reg(0, 0xFFFF);
  std::uniform_int_distribution<std::int64_t> typical_integer(-100000, 100000);
  std::uniform_int_distribution<std::int64_t> typical_fraction(0, 99999999);
  std::uniform_int_distribution<std::int64_t> wide_integer(-(std::int64_t{1} << 31),
                                                           (std::int64_t{1} << 31) - 1);
  std::uniform_int_distribution<std::int64_t> any_fraction(-300000000, 300000000);
  std::uniform_int_distribution<std::int64_t> small_integer(-3, 3);
  const std::int64_t edges[] = {0,        1,         -1,         50000000,     -50000000,
                                99999999, 100000000, -100000000, 100000001,    16777216,
                                16777217, -16777217, 2147483647, -2147483648LL};
  std::uniform_int_distribution<std::size_t> edge(0, std::size(edges) - 1);
  auto random_pair = [&](int kind) -> std::pair<Part, Part> {
    switch (kind) {
      case 0:
        return {
            Part{static_cast<std::uint16_t>(reg(random)), static_cast<std::uint16_t>(reg(random))},
            Part{static_cast<std::uint16_t>(reg(random)), static_cast<std::uint16_t>(reg(random))}};
      case 1:
        return {part_of(typical_integer(random)), part_of(typical_fraction(random))};
      case 2:
        return {part_of(wide_integer(random)), part_of(any_fraction(random))};
      case 3:  // the fraction dominates, so its own rounding shows in the result
        return {part_of(small_integer(random)), part_of(wide_integer(random))};
      default:
        return {part_of(edges[edge(random)]), part_of(edges[edge(random)])};
    }
  };

  int negative_integers = 0, negative_fractions = 0, large_fractions = 0, mismatches = 0;
  QV520Probe device;
  testing::internal::CaptureStdout();
  for (int set = 0; set < kRegisterSets; ++set) {
    Part integers[3], fractions[3];
    for (unsigned k = 0; k < 3; ++k) {
      std::tie(integers[k], fractions[k]) = random_pair(static_cast<int>((set + k) % 5));
      place(device, k, integers[k], fractions[k]);
      negative_integers += integers[k].high >= 0x8000;
      negative_fractions += fractions[k].high >= 0x8000;
      large_fractions += fractions[k].high < 0x8000 &&
                         (std::uint32_t{fractions[k].high} << 16 | fractions[k].low) >= 100000000u;
    }
    for (unsigned unused = 6; unused < 12; ++unused) {
      device.reg_buf_[unused] = static_cast<std::uint16_t>(reg(random));
    }
    device.poll_step_ = 3;
    device.process_payload(SPModbus::HOLDING_REGISTERS, 18);
    for (unsigned k = 0; k < 3; ++k) {
      const float expected = reference_value(integers[k], fractions[k]);
      if (bits_of(decoded(device, k)) != bits_of(expected) && ++mismatches <= 10) {
        ADD_FAILURE() << "set " << set << " slot " << k << ": registers " << std::hex
                      << integers[k].high << " " << integers[k].low << " / " << fractions[k].high
                      << " " << fractions[k].low << " decoded 0x" << bits_of(decoded(device, k))
                      << ", expected 0x" << bits_of(expected);
      }
    }
  }
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(negative_integers, 10000);
  EXPECT_GT(negative_fractions, 10000);
  EXPECT_GT(large_fractions, 10000);
}

}  // namespace
