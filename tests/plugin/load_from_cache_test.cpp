// Restoring a record from the host's cache: exactly one record's worth of
// bytes completes a round at once; anything else is refused untouched.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/device_probes.h"
#include "support/recording_controller.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Services = std::vector<std::string>;

// A cached record: data id 0x11223344, every other byte numbered, and a stamp
// no clock would produce, so a restore must visibly replace it.
Bytes cached_record() {
  Bytes bytes(qv520::kRecordLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i + 1);
  const Bytes id = {0x44, 0x33, 0x22, 0x11};
  std::copy(id.begin(), id.end(), bytes.begin());
  std::fill(bytes.begin() + qv520::kStampOffset, bytes.end(), 0xAA);
  return bytes;
}

TEST(LoadFromCache, TakesExactlyOneRecordAndCompletesOneRound) {
  QV520Probe device;
  auto recorder = attach_recorder(device, 7);
  device.data_.data_id = 7;
  device.batch_rules_.resize(1);
  const Bytes cached = cached_record();

  testing::internal::CaptureStdout();
  const int result = device.LoadFromCache(cached.data(), static_cast<int>(cached.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 1\n");

  EXPECT_EQ(result, 1);
  EXPECT_EQ(recorder->services(),
            (Services{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  const Bytes record = device.record_bytes();
  EXPECT_EQ(Bytes(record.begin(), record.begin() + qv520::kStampOffset),
            Bytes(cached.begin(), cached.begin() + qv520::kStampOffset))
      << "the cached data id and readings must be kept";
  EXPECT_EQ(static_cast<std::uint32_t>(device.data_.data_id), 0x11223344u);
  const ttime stamp = get_ttime(device.last_round_time_);
  EXPECT_EQ(std::memcmp(record.data() + qv520::kStampOffset, &stamp, qv520::kStampLength), 0)
      << "stamp not replaced";
  EXPECT_NE(Bytes(record.begin() + qv520::kStampOffset, record.end()),
            Bytes(qv520::kStampLength, 0xAA));
  EXPECT_EQ(recorder->at("SendSP").bytes, record);
  EXPECT_EQ(recorder->at("SaveDeviceHistory").bytes, record);
  EXPECT_TRUE(device.data_valid_);
  EXPECT_TRUE(device.batch_rules_.empty());
}

TEST(LoadFromCache, RefusesEveryOtherLengthAndANullPointerWithoutTouchingAnything) {
  struct RefusalCase {
    const char* what;
    bool null_data;
    int length;
  };
  constexpr int kLength = static_cast<int>(qv520::kRecordLength);
  const RefusalCase cases[] = {
      {"empty", false, 0},
      {"one short", false, kLength - 1},
      {"one long", false, kLength + 1},
      {"negative", false, -1},
      {"most negative", false, INT_MIN},
      {"far too long", false, 1000},
      {"null with a record's length", true, kLength},
      {"null and empty", true, 0},
  };
  const Bytes buffer(1000, 0x5A);
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    device.data_.data_id = 7;
    device.data_.regs_0300[5] = 0x1234;
    device.batch_rules_.resize(2);
    const Bytes before = device.record_bytes();

    testing::internal::CaptureStdout();
    const int result = device.LoadFromCache(c.null_data ? nullptr : buffer.data(), c.length);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(result, 0);
    EXPECT_EQ(device.record_bytes(), before);
    EXPECT_FALSE(device.data_valid_);
    EXPECT_TRUE(device.last_round_time_.is_not_a_date_time());
    EXPECT_EQ(device.comm_status_, 0);
    EXPECT_EQ(device.batch_rules_.size(), 2u);
    EXPECT_TRUE(recorder->calls.empty());
  }
}

TEST(LoadFromCache, RestoredRoundFailureLeavesTheRecordReplaced) {
  QV520Probe device;
  auto recorder = attach_recorder(device, 7);
  recorder->failing_service = "SendSP";
  const Bytes cached = cached_record();

  EXPECT_THROW(device.LoadFromCache(cached.data(), static_cast<int>(cached.size())),
               std::runtime_error);
  EXPECT_EQ(static_cast<std::uint32_t>(device.data_.data_id), 0x11223344u);
  EXPECT_TRUE(device.data_valid_);
  EXPECT_EQ(recorder->services(), Services{"SendSP"});
}

// Sees what the string form hands on, and hands back a result of its own.
class ForwardingProbe : public QV520 {
 public:
  using QV520::LoadFromCache;
  int LoadFromCache(const unsigned char* data, int length) override {
    seen_data = data;
    seen_length = length;
    return 42;
  }
  const unsigned char* seen_data = nullptr;
  int seen_length = -1;
};

TEST(LoadFromCacheText, ForwardsItsBytesAndLengthAndTheResult) {
  ForwardingProbe device;
  VDeviceInterface& as_interface = device;
  for (const std::string& text :
       {std::string(), std::string(qv520::kRecordLength, 'x'), std::string("a\0b", 3)}) {
    EXPECT_EQ(as_interface.LoadFromCache(text), 42);
    EXPECT_EQ(device.seen_data, reinterpret_cast<const unsigned char*>(text.data()));
    EXPECT_EQ(device.seen_length, static_cast<int>(text.size()));
  }
}

TEST(LoadFromCacheText, RestoresOnlyARecordLengthString) {
  const Bytes cached = cached_record();
  const std::string record(cached.begin(), cached.end());
  struct TextCase {
    std::string text;
    int result;
  };
  const TextCase cases[] = {{record, 1}, {"", 0}, {record.substr(0, 90), 0}, {record + '\0', 0}};
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text.size());
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    VDeviceInterface& as_interface = device;

    testing::internal::CaptureStdout();
    EXPECT_EQ(as_interface.LoadFromCache(c.text), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.result ? "rvSize is 0\n" : "");
    EXPECT_EQ(recorder->calls.size(), c.result ? 4u : 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(device.data_.data_id), c.result ? 0x11223344u : 0u);
  }
}

}  // namespace
