// The QV520 record's byte image: published, saved and restored as 91 raw
// bytes, so every field sits at a fixed offset, little-endian.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qv520/QV520_Data_t.h"
#include "support/device_probes.h"

namespace {

std::vector<unsigned char> image_of(const QV520_Data_t& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  return std::vector<unsigned char>(bytes, bytes + sizeof(record));
}

std::vector<unsigned char> slice(const std::vector<unsigned char>& image, std::size_t offset,
                                 std::size_t size) {
  return std::vector<unsigned char>(image.begin() + offset, image.begin() + offset + size);
}

using Bytes = std::vector<unsigned char>;

TEST(RecordLayout, EachFieldAtItsOffsetLittleEndian) {
  QV520_Data_t record;
  std::memset(&record, 0, sizeof(record));
  record.data_id = 1;
  record.regs_0101[0] = 0x1234;
  record.regs_0101[1] = 0xABCD;
  record.regs_0300[0] = 0x0102;
  record.regs_0300[31] = 0xBEEF;
  record.val_0500 = 1500.0f;
  record.val_0502 = -1000.0f;
  record.val_0504 = 16777216000.0f;
  record.stamp = ttime{0xEA, 0x07, 12, 18, 9, 45, 7};

  const Bytes image = image_of(record);
  ASSERT_EQ(image.size(), 91u);
  EXPECT_EQ(slice(image, 0, 4), (Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(slice(image, 4, 4), (Bytes{0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(slice(image, 8, 2), (Bytes{0x02, 0x01}));
  EXPECT_EQ(slice(image, 10, 60), Bytes(60, 0x00));
  EXPECT_EQ(slice(image, 70, 2), (Bytes{0xEF, 0xBE}));
  EXPECT_EQ(slice(image, 72, 4), (Bytes{0x00, 0x80, 0xBB, 0x44}));  // 0x44BB8000
  EXPECT_EQ(slice(image, 76, 4), (Bytes{0x00, 0x00, 0x7A, 0xC4}));  // 0xC47A0000
  EXPECT_EQ(slice(image, 80, 4), (Bytes{0x00, 0x00, 0x7A, 0x50}));  // 0x507A0000
  EXPECT_EQ(slice(image, 84, 7), (Bytes{0xEA, 0x07, 12, 18, 9, 45, 7}));
}

TEST(RecordLayout, DataIdUsesAllFourBytes) {
  QV520_Data_t record;
  std::memset(&record, 0, sizeof(record));
  record.data_id = 0xF1E2D3C4u;
  EXPECT_EQ(slice(image_of(record), 0, 4), (Bytes{0xC4, 0xD3, 0xE2, 0xF1}));
}

TEST(RecordLayout, NewDeviceHoldsNinetyOneZeroBytes) {
  QV520Probe device;
  EXPECT_EQ(device.record_bytes(), Bytes(91, 0x00));
}

}  // namespace
