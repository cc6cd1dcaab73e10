// The QV520 poll sequence over a recording controller: three reads in a
// fixed order, the registers kept, and one record per completed round.
#include <gtest/gtest.h>
#include <json/value.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/device_probes.h"
#include "support/recording_controller.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Services = std::vector<std::string>;

struct Read {
  int start;
  int count;
  bool operator==(const Read& other) const { return start == other.start && count == other.count; }
};

std::ostream& operator<<(std::ostream& out, const Read& read) {
  return out << "(0x" << std::hex << read.start << std::dec << ", " << read.count << ")";
}

std::vector<Read> reads(const RecordingController& recorder) {
  std::vector<Read> seen;
  for (const auto& call : recorder.calls) {
    if (call.service == "ReadRegisters") seen.push_back({call.number, call.count});
  }
  return seen;
}

void fill_buffer(QV520Probe& device, std::uint16_t first) {
  for (unsigned i = 0; i < SPModbus::kRegisterBufferSize; ++i) {
    device.reg_buf_[i] = static_cast<std::uint16_t>(first + i);
  }
}

int respond(QV520Probe& device, unsigned int count,
            SPModbus::tab_type tab = SPModbus::HOLDING_REGISTERS) {
  return device.process_payload(tab, count);
}

TEST(QV520Construction, SetsItsSerialValuesAndNothingElse) {
  QV520Probe device;
  EXPECT_EQ(device.DeviceType(), "qv520");
  EXPECT_EQ(device.baud_rate_, 9600);
  EXPECT_EQ(device.port_flag_, 1);
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_TRUE(device.alarm_ids_.empty());
  EXPECT_TRUE(device.signal_names_.empty());
  EXPECT_EQ(device.poll_step_, 0) << "the driver must leave the host's initial step";
  EXPECT_FALSE(device.data_valid_);
  EXPECT_EQ(device.record_bytes(), Bytes(qv520::kRecordLength, 0));
}

TEST(QV520RefreshStatus, StartsARoundFromAnyStep) {
  for (const int step : {0, 1, 2, 3, -5, 99}) {
    SCOPED_TRACE(step);
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    device.poll_step_ = step;
    EXPECT_EQ(device.RefreshStatus(), 1);
    EXPECT_EQ(device.poll_step_, 1);
    EXPECT_EQ(device.RefreshStatus(), 1);
    EXPECT_EQ(recorder->services(),
              (Services{"RefreshStatus", "ReadRegisters", "RefreshStatus", "ReadRegisters"}));
    EXPECT_EQ(reads(*recorder), (std::vector<Read>{{0x0101, 2}, {0x0101, 2}}));
  }
}

TEST(QV520StatusStep, KeepsTwoRegistersAndAsksForTheTable) {
  for (const unsigned count : {2u, 3u, 125u}) {
    SCOPED_TRACE(count);
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    device.poll_step_ = 1;
    fill_buffer(device, 0x5000);
    device.reg_buf_[0] = 0x1234;
    device.reg_buf_[1] = 0xABCD;
    Bytes expected = device.record_bytes();
    expected[4] = 0x34, expected[5] = 0x12, expected[6] = 0xCD, expected[7] = 0xAB;

    EXPECT_EQ(respond(device, count), 1);
    EXPECT_EQ(device.record_bytes(), expected);
    EXPECT_EQ(device.poll_step_, 2);
    EXPECT_EQ(reads(*recorder), (std::vector<Read>{{0x0300, 32}}));
    EXPECT_EQ(recorder->calls.size(), 1u);
  }
}

TEST(QV520TableStep, CopiesTheRegistersDeliveredUpToThirtyTwo) {
  for (const unsigned count : {32u, 10u, 1u, 0u, 33u, 125u}) {
    SCOPED_TRACE(count);
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    device.poll_step_ = 2;
    for (auto& element : device.data_.regs_0300) element = 0xEEEE;
    device.data_.val_0500 = 1.0f;
    device.data_.val_0502 = 2.0f;
    device.data_.val_0504 = 3.0f;
    std::memset(&device.data_.stamp, 0x77, sizeof(device.data_.stamp));
    const Bytes before = device.record_bytes();
    fill_buffer(device, 0x3000);

    EXPECT_EQ(respond(device, count), 1);
    const unsigned kept = count < 32 ? count : 32;
    for (unsigned i = 0; i < 32; ++i) {
      EXPECT_EQ(static_cast<std::uint16_t>(device.data_.regs_0300[i]),
                i < kept ? 0x3000 + i : 0xEEEE)
          << i;
    }
    const Bytes after = device.record_bytes();
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 8), Bytes(before.begin(), before.begin() + 8));
    EXPECT_EQ(Bytes(after.begin() + qv520::kVal0500Offset, after.end()),
              Bytes(before.begin() + qv520::kVal0500Offset, before.end()))
        << "the table step wrote past regs_0300";
    EXPECT_EQ(device.poll_step_, 3);
    EXPECT_EQ(reads(*recorder), (std::vector<Read>{{0x0500, 18}}));
    EXPECT_EQ(recorder->calls.size(), 1u);
  }
}

TEST(QV520ValuesStep, StoresAllThreeValuesThenCompletesTheRound) {
  QV520Probe device;
  auto recorder = attach_recorder(device, 7);
  device.poll_step_ = 3;
  std::memset(device.reg_buf_, 0, sizeof(device.reg_buf_));
  device.reg_buf_[1] = 1;  // val_0500: 1 and 50,000,000
  device.reg_buf_[12] = 0x02FA, device.reg_buf_[13] = 0xF080;
  device.reg_buf_[2] = 0xFFFF, device.reg_buf_[3] = 0xFFFF;  // val_0502: -1 and 0
  device.reg_buf_[5] = 1;                                    // val_0504: 1 and 100,000,000
  device.reg_buf_[16] = 0x05F5, device.reg_buf_[17] = 0xE100;

  testing::internal::CaptureStdout();
  EXPECT_EQ(respond(device, 18), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
  EXPECT_EQ(recorder->services(),
            (Services{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  const Bytes& published = recorder->at("SendSP").bytes;
  EXPECT_EQ(
      Bytes(published.begin() + qv520::kVal0500Offset, published.begin() + qv520::kStampOffset),
      (Bytes{0x00, 0x80, 0xBB, 0x44, 0x00, 0x00, 0x7A, 0xC4, 0x00, 0x00, 0xFA, 0x44}))
      << "values stored after the round was published";
  EXPECT_EQ(device.poll_step_, 3);

  testing::internal::CaptureStdout();
  EXPECT_EQ(respond(device, 18), 0) << "a further response in step 3 completes another round";
  testing::internal::GetCapturedStdout();
  EXPECT_NE(recorder->find("SendSP", 1), nullptr);
  EXPECT_TRUE(reads(*recorder).empty());
}

// A status or values block shorter than asked for would leave the previous
// block's registers at the positions read; such a response is refused.
TEST(QV520ShortResponse, RefusedWithOneLineAndNoChange) {
  struct ShortCase {
    int step;
    unsigned count;
    const char* block;
  };
  const ShortCase cases[] = {
      {1, 0, "0x0101"}, {1, 1, "0x0101"}, {3, 0, "0x0500"}, {3, 1, "0x0500"}, {3, 17, "0x0500"}};
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " with " + std::to_string(c.count));
    QV520Probe device;
    auto recorder = attach_recorder(device, 4000000000u);
    device.poll_step_ = c.step;
    device.data_.regs_0101[0] = 0x1111;
    device.data_.val_0500 = 5.0f;
    fill_buffer(device, 0x0100);
    const Bytes before = device.record_bytes();

    testing::internal::CaptureStdout();
    const int result = respond(device, c.count);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(device.record_bytes(), before);
    EXPECT_EQ(device.poll_step_, c.step);
    EXPECT_FALSE(device.data_valid_);
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(output.rfind("4000000000 ", 0), 0u) << output;
    EXPECT_NE(output.find(c.block), std::string::npos) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "expected exactly one line: " << output;
  }
}

TEST(QV520OtherStep, ResponseChangesNothing) {
  for (const int step : {0, 4, -1, 100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(step);
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    device.poll_step_ = step;
    fill_buffer(device, 0x4000);
    const Bytes before = device.record_bytes();

    testing::internal::CaptureStdout();
    for (const unsigned count : {0u, 2u, 18u, 32u}) EXPECT_EQ(respond(device, count), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device.record_bytes(), before);
    EXPECT_EQ(device.poll_step_, step);
    EXPECT_TRUE(recorder->calls.empty());
  }
}

TEST(QV520RefreshStatus, MidRoundTheNextResponseIsTheStatusBlock) {
  for (const int step : {2, 3}) {
    SCOPED_TRACE(step);
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    device.poll_step_ = step;
    device.RefreshStatus();
    fill_buffer(device, 0x2000);

    EXPECT_EQ(respond(device, 18), 1);
    EXPECT_EQ(static_cast<std::uint16_t>(device.data_.regs_0101[0]), 0x2000);
    EXPECT_EQ(static_cast<std::uint16_t>(device.data_.regs_0101[1]), 0x2001);
    EXPECT_EQ(static_cast<std::uint16_t>(device.data_.regs_0300[0]), 0);
    EXPECT_EQ(device.poll_step_, 2);
    EXPECT_EQ(recorder->find("SendSP"), nullptr);
  }
}

// The register buffers of one round: status, table, then the values block
// with three readings (1500, -1000, 2000) and filler in its unused middle.
void load_status(QV520Probe& device) {
  device.reg_buf_[0] = 0x1234;
  device.reg_buf_[1] = 0xABCD;
}
void load_table(QV520Probe& device) {
  for (unsigned i = 0; i < 32; ++i) device.reg_buf_[i] = static_cast<std::uint16_t>(0x3000 + i);
}
void load_values(QV520Probe& device) {
  const std::uint16_t block[18] = {0x0000, 0x0001, 0xFFFF, 0xFFFF, 0x0000, 0x0001,
                                   0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777,
                                   0x02FA, 0xF080, 0x0000, 0x0000, 0x05F5, 0xE100};
  std::memcpy(device.reg_buf_, block, sizeof(block));
}

// Runs one whole poll round; returns what the round printed.
std::string poll_round(QV520Probe& device, SPModbus::tab_type tab, std::vector<int>* results) {
  testing::internal::CaptureStdout();
  results->push_back(device.RefreshStatus());
  load_status(device);
  results->push_back(respond(device, 2, tab));
  load_table(device);
  results->push_back(respond(device, 32, tab));
  load_values(device);
  results->push_back(respond(device, 18, tab));
  return testing::internal::GetCapturedStdout();
}

TEST(QV520PollRound, ReadsThreeBlocksAndPublishesTheExpectedRecord) {
  QV520Probe device;
  auto recorder = attach_recorder(device, 0x0A0B0C0D);
  testing::internal::CaptureStdout();
  device.InitSetting(Json::Value(Json::objectValue));
  testing::internal::GetCapturedStdout();
  recorder->calls.clear();

  std::vector<int> results;
  EXPECT_EQ(poll_round(device, SPModbus::HOLDING_REGISTERS, &results), "rvSize is 0\n");
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(reads(*recorder), (std::vector<Read>{{0x0101, 2}, {0x0300, 32}, {0x0500, 18}}));
  EXPECT_EQ(recorder->services(),
            (Services{"RefreshStatus", "ReadRegisters", "ReadRegisters", "ReadRegisters", "SendSP",
                      "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));

  const ttime stamp = get_ttime(device.last_round_time_);
  const auto* s = reinterpret_cast<const unsigned char*>(&stamp);
  const Bytes expected = {
      0x0D, 0x0C, 0x0B, 0x0A,                          // data id
      0x34, 0x12, 0xCD, 0xAB,                          // 0x0101, 0x0102
      0x00, 0x30, 0x01, 0x30, 0x02, 0x30, 0x03, 0x30,  // 0x0300 ..
      0x04, 0x30, 0x05, 0x30, 0x06, 0x30, 0x07, 0x30,  //
      0x08, 0x30, 0x09, 0x30, 0x0A, 0x30, 0x0B, 0x30,  //
      0x0C, 0x30, 0x0D, 0x30, 0x0E, 0x30, 0x0F, 0x30,  //
      0x10, 0x30, 0x11, 0x30, 0x12, 0x30, 0x13, 0x30,  //
      0x14, 0x30, 0x15, 0x30, 0x16, 0x30, 0x17, 0x30,  //
      0x18, 0x30, 0x19, 0x30, 0x1A, 0x30, 0x1B, 0x30,  //
      0x1C, 0x30, 0x1D, 0x30, 0x1E, 0x30, 0x1F, 0x30,  // .. 0x031F
      0x00, 0x80, 0xBB, 0x44,                          // val_0500 1500.0
      0x00, 0x00, 0x7A, 0xC4,                          // val_0502 -1000.0
      0x00, 0x00, 0xFA, 0x44,                          // val_0504 2000.0
      s[0], s[1], s[2], s[3], s[4], s[5], s[6],        // stamp
  };
  ASSERT_EQ(expected.size(), 91u);
  EXPECT_EQ(recorder->at("SendSP").bytes, expected);
  EXPECT_EQ(recorder->at("SaveDeviceHistory").bytes, expected);
  EXPECT_EQ(recorder->at("SendSP").number, kQV520RecordType);
}

TEST(QV520PollRound, TableSelectorMakesNoDifference) {
  Bytes reference;
  for (const auto tab : {SPModbus::HOLDING_REGISTERS, SPModbus::INPUT_REGISTERS, SPModbus::COILS,
                         SPModbus::DISCRETE_INPUTS}) {
    SCOPED_TRACE(tab);
    QV520Probe device;
    auto recorder = attach_recorder(device, 7);
    std::vector<int> results;
    poll_round(device, tab, &results);
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(reads(*recorder), (std::vector<Read>{{0x0101, 2}, {0x0300, 32}, {0x0500, 18}}));
    Bytes record = device.record_bytes();
    record.resize(qv520::kStampOffset);  // the stamp may tick between rounds
    if (reference.empty()) reference = record;
    EXPECT_EQ(record, reference);
  }
}

}  // namespace
