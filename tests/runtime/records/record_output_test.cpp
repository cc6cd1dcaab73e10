/*
 * Checks the path a record takes from raw bytes to published text, and the lines and times written
 * beside it. Byte images built by hand or copied from the plug-in's packed structure go through
 * the format table into a PublishedRecord, whose JSON is compared as text or parsed back strictly.
 * The time and float tests pin the text forms that JSON relies on, using fixed zones and fixed
 * random seeds so that failures repeat. The last group sends lines and packed records through
 * LineSink and LineWriter to files and pipes, and reads the counts only after a flush or a close
 * has settled them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "output/line_sink.h"
#include "qv520/QV520_Data_t.h"
#include "records/message_lines.h"
#include "records/published_record.h"
#include "records/record_codec.h"
#include "records/record_format.h"
#include "records/record_time.h"
#include "support/scoped_time_zone.h"
#include "support/temp_folder.h"

using namespace smd::records;
using namespace smd::output;

namespace {

// Floats are compared by their bits because == takes 0.0 and -0.0 as equal and never matches a
// NaN. Copying with memcpy avoids the undefined behaviour of reading a float through an integer
// pointer.
std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float float_of(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A record written out byte by byte, as the format fixes it.
std::vector<unsigned char> hand_written_record() {
  // The 91 bytes are 4 of data id, 4 of regs_0101, 64 of regs_0300 from offset 8, 12 of floats
  // from offset 72 and 7 of stamp from offset 84. Numbers are stored low byte first.
  std::vector<unsigned char> bytes(91, 0);
  const unsigned char head[] = {0x07, 0x00, 0x00, 0x00,   // data id 7
                                0x34, 0x12, 0xCD, 0xAB};  // regs_0101: 0x1234, 0xABCD
  std::memcpy(bytes.data(), head, sizeof head);
  for (int i = 0; i < 32; ++i) {  // regs_0300[i] = 0x0300 + i
    // Element i starts at 8 + 2 * i, low byte first: for i = 2, bytes 12 and 13 become 0x02 and
    // 0x03, which read as 0x0302.
    bytes[8 + 2 * i] = static_cast<unsigned char>(i);
    bytes[9 + 2 * i] = 0x03;
  }
  // Element 31 lies at 8 + 62 = 70 and replaces the loop's 0x031F. With its top bit set it must
  // decode as 33023; a signed 16-bit read would make it negative.
  bytes[70] = 0xFF;  // last element: 0x80FF
  bytes[71] = 0x80;
  // Three floats and the seven stamp bytes, 19 in all, fill offsets 72 to 90 exactly. The stamp's
  // year is low byte first too: 0xEA, 0x07 is 0x07EA, or 2026.
  const unsigned char tail[] = {0x00, 0x80, 0xBB, 0x44,             // 1500.0
                                0x00, 0x00, 0x20, 0xC0,             // -2.5
                                0x00, 0x00, 0x7A, 0x50,             // 16777216000.0
                                0xEA, 0x07, 12,   18,   9, 30, 1};  // 2026-12-18 09:30:01
  std::memcpy(bytes.data() + 72, tail, sizeof tail);
  return bytes;
}

// Strict mode refuses what a lenient parser would let pass, such as comments, repeated keys or a
// bare NaN. The check is an EXPECT because an ASSERT can't be used in a function that returns a
// value, so after a parse error the caller still goes on with whatever was read.
Json::Value parse_strict(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << " in " << text;
  return value;
}

// Overwrites four bytes in place, low byte first, so any bit pattern can be put in a record, NaNs
// included. The caller must keep offset + 4 within the vector.
void put_float(std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t bits) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

// In Central European winter time this instant is 09:30:01, the same second as the stamp in the
// hand-written record, so device time and receive time agree in the tests that compare them.
const SystemClock::time_point kReceived =
    SystemClock::from_time_t(1797582601);  // 2026-12-18T08:30:01Z

// A length of 0 stands for the whole vector, so a record that is really empty has to go to
// decode_record directly. A length above the vector's size would read past its end.
PublishedRecord decode_qv520(const std::vector<unsigned char>& bytes, std::size_t length = 0,
                             int type = kQV520RecordType) {
  return decode_record(7, type, bytes.data(), length ? length : bytes.size(), kReceived);
}

// The decoded values lie in one flat list in the order of the format's fields, so a field starts
// at the sum of the counts before it: regs_0300 starts at 2, after the two values of regs_0101. An
// unknown name gives an empty vector. The record must have been decoded, since its format is read
// without a null check.
std::vector<double> values_of(const PublishedRecord& record, const std::string& field) {
  std::size_t at = 0;
  for (const RecordField& f : record.format->fields) {
    if (f.name == field) {
      return std::vector<double>(record.values.begin() + at, record.values.begin() + at + f.count);
    }
    at += f.count;
  }
  return {};
}

TEST(PublishedRecord, DecodesTheHandWrittenImage) {
  const std::vector<unsigned char> bytes = hand_written_record();
  const PublishedRecord record = decode_qv520(bytes);
  ASSERT_NE(record.format, nullptr);
  EXPECT_EQ(record.format->type, kQV520RecordType);
  // The raw bytes are kept next to the decoded values, because the JSON line carries them as well.
  EXPECT_EQ(record.bytes, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(values_of(record, "regs_0101"), (std::vector<double>{0x1234, 0xABCD}));
  const std::vector<double> table = values_of(record, "regs_0300");
  ASSERT_EQ(table.size(), 32u);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(table[i], 0x0300 + i) << i;
  EXPECT_EQ(table[31], 0x80FF);
  EXPECT_EQ(record.value("val_0500"), 1500.0);
  EXPECT_EQ(record.value("val_0502"), -2.5);
  EXPECT_EQ(record.value("val_0504"), 16777216000.0);
  EXPECT_FALSE(record.value("regs_0300"));  // an array has no single value
  EXPECT_FALSE(record.value("no_such_field"));
  ASSERT_TRUE(record.stamp);
  EXPECT_EQ(stamp_digits(*record.stamp), "2026-12-18T09:30:01");
}

TEST(PublishedRecord, ReadsThePlugInsRecordImage) {
  // The host decodes bytes through the format table, the plug-in writes a
  // packed structure: both must agree on every offset.
  QV520_Data_t record{};
  record.data_id = 0x01020304;
  record.regs_0101[0] = 0x1111;
  record.regs_0101[1] = 0x2222;
  for (int i = 0; i < 32; ++i) record.regs_0300[i] = static_cast<std::uint16_t>(0xA000 + i);
  // None of these three is exact in binary, so a decoder that rounded or went through text could
  // change the last bits. Widening float to double is exact, which is why the value narrowed again
  // below must have the very same bits.
  record.val_0500 = 0.1f;
  record.val_0502 = -7e-8f;
  record.val_0504 = 3.0e38f;
  // The year is split low byte first: 0xE9, 0x07 is 0x07E9, or 2025. All the other parts differ,
  // so two swapped fields would show in the digits.
  record.stamp = ttime{0xE9, 0x07, 1, 2, 3, 4, 5};
  std::vector<unsigned char> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);

  const PublishedRecord published = decode_qv520(bytes);
  ASSERT_NE(published.format, nullptr);
  EXPECT_EQ(values_of(published, "regs_0101"), (std::vector<double>{0x1111, 0x2222}));
  EXPECT_EQ(values_of(published, "regs_0300").front(), 0xA000);
  EXPECT_EQ(values_of(published, "regs_0300").back(), 0xA01F);
  EXPECT_EQ(bits_of(static_cast<float>(*published.value("val_0500"))), bits_of(record.val_0500));
  EXPECT_EQ(bits_of(static_cast<float>(*published.value("val_0502"))), bits_of(record.val_0502));
  EXPECT_EQ(bits_of(static_cast<float>(*published.value("val_0504"))), bits_of(record.val_0504));
  EXPECT_EQ(stamp_digits(*published.stamp), "2025-01-02T03:04:05");
}

TEST(PublishedRecord, AnyOtherLengthOrTypeIsNotDecoded) {
  // One byte longer than a record, so that the longest length tried below still lies inside the
  // buffer.
  const std::vector<unsigned char> bytes(qv520::kRecordLength + 1, 0);
  // One byte, then one short of a record and one over it: the format is matched on the exact
  // length, and a longer image isn't decoded by its first 91 bytes. The bytes are kept all the
  // same, so that the record can still be published.
  for (std::size_t length : {std::size_t{1}, qv520::kRecordLength - 1, qv520::kRecordLength + 1}) {
    const PublishedRecord record = decode_qv520(bytes, length);
    EXPECT_EQ(record.format, nullptr) << length;
    EXPECT_FALSE(record.stamp) << length;
    EXPECT_EQ(record.bytes.size(), length);
  }
  // The right length doesn't help an unknown type, and a null pointer gives no format even when
  // type and length both fit.
  EXPECT_EQ(decode_qv520(bytes, qv520::kRecordLength, 4040).format, nullptr);
  EXPECT_EQ(decode_record(7, kQV520RecordType, nullptr, qv520::kRecordLength, kReceived).format,
            nullptr);
  EXPECT_EQ(stamp_digits(ttime{}), "0000-00-00T00:00:00");
}

// The table is what the runtime renders from: its QV520 entry is the
// plug-in's record, and its signals are the ones the config accepts.
TEST(RecordFormatTable, HoldsTheQV520RecordOnce) {
  ASSERT_EQ(record_formats().size(), 1u);
  const RecordFormat* format = find_record_format(kQV520RecordType, sizeof(QV520_Data_t));
  ASSERT_NE(format, nullptr);
  // The offsets are taken from the structure itself, so a member moved or resized in the plug-in's
  // record fails here unless the table follows.
  EXPECT_EQ(format->data_id_offset, offsetof(QV520_Data_t, data_id));
  EXPECT_EQ(format->stamp_offset, offsetof(QV520_Data_t, stamp));
  EXPECT_EQ(format->field("val_0504")->offset, offsetof(QV520_Data_t, val_0504));
  EXPECT_EQ(format->field("regs_0300")->count, 32u);
  EXPECT_EQ(analog_signal_names(), (std::vector<std::string>{"val_0500", "val_0502", "val_0504"}));
  EXPECT_EQ(find_record_format(kQV520RecordType, sizeof(QV520_Data_t) - 1), nullptr);
  const std::vector<std::string>& columns = csv_columns();
  // Three leading columns, 2 for regs_0101, 32 for regs_0300, 3 for the floats and 1 for the raw
  // record make 41. Hence regs_0300 begins at 3 + 2 = 5 and val_0500 at 5 + 32 = 37.
  ASSERT_EQ(columns.size(), 41u);
  EXPECT_EQ(columns[3], "regs_0101_0");
  EXPECT_EQ(columns[5], "regs_0300_0");
  EXPECT_EQ(columns[37], "val_0500");
  EXPECT_EQ(columns.back(), "record");
}

TEST(RecordJson, GivesTheFullObjectForTheHandWrittenImage) {
  // The stamp holds local wall-clock digits without an offset, so the expected +01:00 depends on
  // the zone set here, not on that of the machine running the test.
  const ScopedTimeZone zone(kCentralEurope);
  const std::vector<unsigned char> bytes = hand_written_record();
  const std::string json = decode_qv520(bytes).json();
  std::string regs_0300;
  // The first 31 elements each bring a trailing comma; the last is added apart, both to end the
  // list without one and because its value breaks the pattern.
  for (int i = 0; i < 31; ++i) regs_0300 += std::to_string(0x0300 + i) + ',';
  regs_0300 += std::to_string(0x80FF);
  std::string hex;
  for (unsigned char byte : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  // The whole text is compared, so the order of the members and the spelling of the numbers are
  // fixed too: registers are decimal (0x1234 is 4660) and whole floats have no decimal point.
  EXPECT_EQ(json,
            "{\"type\":\"record\",\"dataId\":7,\"recordType\":5050,"
            "\"time\":\"2026-12-18T09:30:01+01:00\","
            "\"regs_0101\":[4660,43981],\"regs_0300\":[" +
                regs_0300 +
                "],"
                "\"val_0500\":1500,\"val_0502\":-2.5,\"val_0504\":16777216000,"
                "\"record\":\"" +
                hex + "\"}");

  const Json::Value value = parse_strict(json);
  EXPECT_EQ(value["record"].asString().size(), 2 * qv520::kRecordLength);
  EXPECT_EQ(value["regs_0300"].size(), 32u);
  EXPECT_EQ(value["val_0504"].asFloat(), 16777216000.0f);
  // The member appears only on a republished record; otherwise it is left out instead of being
  // written as false.
  EXPECT_FALSE(value.isMember("restored"));

  // A republished record says so; its bytes stay as they were.
  const PublishedRecord restored =
      decode_record(7, kQV520RecordType, bytes.data(), bytes.size(), kReceived, true);
  const Json::Value again = parse_strict(restored.json());
  EXPECT_TRUE(again["restored"].asBool());
  EXPECT_EQ(again["record"], value["record"]);
  EXPECT_EQ(again["time"], value["time"]);
}

// A record type the table does not know, or a known type with another
// length, is still published: its type, length and bytes, timed by the host.
TEST(RecordJson, UnknownRecordsCarryTypeLengthAndBytes) {
  const ScopedTimeZone zone(kCentralEurope);
  const std::vector<unsigned char> bytes = hand_written_record();
  struct Case {
    int record_type;
    std::size_t length;
  };
  // A known type one byte short, a known type with no bytes, an unknown type with a fitting
  // length, and an unknown type with three bytes. They go to decode_record directly, because
  // decode_qv520 would turn length 0 into the full length.
  for (const Case& c : {Case{kQV520RecordType, qv520::kRecordLength - 1}, Case{kQV520RecordType, 0},
                        Case{4040, qv520::kRecordLength}, Case{1, 3}}) {
    const std::string json =
        decode_record(42, c.record_type, bytes.data(), c.length, kReceived).json();
    const Json::Value value = parse_strict(json);
    // jsoncpp returns member names sorted, so this checks which members are there and not their
    // order in the line. No decoded field may slip in.
    EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"dataId", "length", "record",
                                                                "recordType", "time", "type"}))
        << json;
    EXPECT_EQ(value["type"].asString(), "record");
    EXPECT_EQ(value["dataId"].asUInt(), 42u);
    EXPECT_EQ(value["recordType"].asInt(), c.record_type);
    EXPECT_EQ(value["length"].asUInt64(), c.length);
    EXPECT_EQ(value["record"].asString().size(), 2 * c.length);
  }
  // The largest 32-bit data id must stay unsigned and not come out as -1. With no usable stamp,
  // the time is the receive time, here with its 250 ms, and the two bytes 07 00 become "0700".
  EXPECT_EQ(
      decode_record(4294967295u, 7, bytes.data(), 2, kReceived + std::chrono::milliseconds(250))
          .json(),
      "{\"type\":\"record\",\"dataId\":4294967295,\"recordType\":7,"
      "\"time\":\"2026-12-18T09:30:01.250+01:00\",\"length\":2,\"record\":\"0700\"}");
}

// A record as the bus thread hands it on: its line keeps the device's time
// and says when the host received it, with milliseconds and offset.
TEST(RecordJson, ArrivalsCarryTheReceiveTimeBesideTheDevicesTime) {
  const ScopedTimeZone zone(kCentralEurope);
  const std::vector<unsigned char> bytes = hand_written_record();
  RecordArrival arrival;
  arrival.data_id = 7;
  arrival.type = kQV520RecordType;
  // A quarter of a second past the stamp's second, so that time and receivedAt can't be confused
  // in the expected text.
  arrival.received_ms = received_ms_of(kReceived + std::chrono::milliseconds(250));
  arrival.seq = 3;
  arrival.stamp = ttime{0xEA, 0x07, 12, 18, 9, 30, 1};
  arrival.bytes = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  const std::string json = decode_arrival(arrival).json();
  const std::string expected_head =
      "{\"type\":\"record\",\"dataId\":7,\"recordType\":5050,"
      "\"time\":\"2026-12-18T09:30:01+01:00\",\"receivedAt\":\"2026-12-18T09:30:01.250+01:00\","
      "\"regs_0101\":";
  EXPECT_EQ(json.substr(0, expected_head.size()), expected_head);
  // Apart from receivedAt, the line is the one the decoded record gives.
  Json::Value value = parse_strict(json);
  // With that member removed the two objects must be equal, so bytes decoded from an arrival and
  // bytes decoded directly can't drift apart.
  value.removeMember("receivedAt");
  EXPECT_EQ(value, parse_strict(decode_qv520(bytes).json()));

  // Through a writer's queue and back, the bytes and numbers unchanged.
  arrival.restored = true;
  // pack_arrival appends to what the string already holds, as a queue of several arrivals needs.
  // The five letters stand for earlier content, and substr(5) steps over them.
  std::string packed = "ahead";
  pack_arrival(arrival, packed);
  const std::optional<RecordArrival> back = unpack_arrival(std::string_view(packed).substr(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(decode_arrival(*back).json(), decode_arrival(arrival).json());
  // The sequence number isn't part of the JSON line, so comparing the lines alone would miss its
  // loss.
  EXPECT_EQ(back->seq, 3u);
  // The length packed.size() - 6 leaves out the five letters and the last byte, so a packed
  // arrival one byte short must be refused, not read in part.
  EXPECT_FALSE(unpack_arrival(std::string_view(packed).substr(5, packed.size() - 6)));
  // An unknown record is timed by the host: both times are the receive time.
  arrival.stamp.reset();
  // Two bytes match no format, so the line falls back to the shape of an unknown record.
  arrival.bytes = arrival.bytes.substr(0, 2);
  const Json::Value unknown = parse_strict(decode_arrival(arrival).json());
  EXPECT_EQ(unknown["time"], unknown["receivedAt"]);
  EXPECT_EQ(unknown["time"].asString(), "2026-12-18T09:30:01.250+01:00");
}

// Each line kind has one shape; the stop status is a status line like the others.
TEST(MessageLines, StatusAndAlarmLinesHaveOneShapeEach) {
  DeviceStatus online;
  online.data_id = 7;
  online.online = true;
  online.time = "2026-12-18T16:00:58.123+01:00";
  DeviceStatus offline = online;
  offline.online = false;
  offline.failed_rounds = 3;
  offline.retry_ms = 10000;
  // The quotes inside the cause must come out escaped, or the line would end its string early and
  // fail the strict parse below.
  offline.cause = "read of 2 registers at 0x0101 \"timed out\"";
  AlarmChange raise;
  raise.data_id = 7;
  raise.signal = "val_0504";
  raise.time = "2026-12-18T16:00:58+01:00";
  raise.raised = true;
  raise.high = true;
  // Both 3000.5 and 3000.25 are exact in single precision, so the expected text holds no rounding.
  raise.value = 3000.5f;
  raise.limit = 3000.25f;
  AlarmChange clear = raise;
  clear.raised = false;
  // Without a limit the member is left out of the line altogether, not written as null; the level
  // still tells which alarm was cleared.
  clear.limit.reset();
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {status_line(online),
       R"({"type":"status","dataId":7,"status":"online","time":"2026-12-18T16:00:58.123+01:00"})"},
      {status_line(offline),
       R"({"type":"status","dataId":7,"status":"offline","time":"2026-12-18T16:00:58.123+01:00",)"
       R"("failedRounds":3,"retryMs":10000,"cause":"read of 2 registers at 0x0101 \"timed out\""})"},
      {stopped_status_line(7, online.time),
       R"({"type":"status","dataId":7,"status":"offline","cause":"smd-host stopped",)"
       R"("time":"2026-12-18T16:00:58.123+01:00"})"},
      {alarm_line(raise),
       R"({"type":"alarm","dataId":7,"signal":"val_0504","time":"2026-12-18T16:00:58+01:00",)"
       R"("alarm":"raise","level":"high","value":3000.5,"limit":3000.25})"},
      {alarm_line(clear),
       R"({"type":"alarm","dataId":7,"signal":"val_0504","time":"2026-12-18T16:00:58+01:00",)"
       R"("alarm":"clear","level":"high","value":3000.5})"},
      {host_status_line("offline", "gw-1", "stopped", ""),
       R"({"status":"offline","clientId":"gw-1","cause":"stopped"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, c.expected);
    // A second check on the expected texts themselves: an expectation that wasn't valid JSON would
    // otherwise pass just by matching.
    parse_strict(c.line);
  }
}

// Stamps are local wall-clock time: each gets the offset in force then,
// across both changes of Central European summer time in 2026 (forward on
// 29 March at 02:00, back on 25 October at 03:00), and in other zones.
TEST(RecordTime, StampsCarryTheOffsetInForceThen) {
  struct Case {
    const char* zone;
    ttime stamp;
    std::optional<std::int64_t> near;  // seconds since 1970, when it matters
    const char* text;
  };
  // On this day 02:30 comes twice, at 00:30Z with +02:00 and an hour later at 01:30Z with +01:00.
  // The digits can't tell which is meant; only the arrival time can.
  const ttime kRepeated{0xEA, 0x07, 10, 25, 2, 30, 0};
  // Zone strings in POSIX form count hours west of Greenwich as positive, the reverse of ISO
  // offsets: NST3:30 gives -03:30 and IST-5:30 gives +05:30.
  const Case cases[] = {
      {kCentralEurope, {0xEA, 0x07, 12, 18, 16, 0, 58}, {}, "2026-12-18T16:00:58+01:00"},
      {kCentralEurope, {0xEA, 0x07, 7, 1, 12, 0, 0}, {}, "2026-07-01T12:00:00+02:00"},
      {kCentralEurope, {0xEA, 0x07, 3, 29, 1, 59, 59}, {}, "2026-03-29T01:59:59+01:00"},
      {kCentralEurope, {0xEA, 0x07, 3, 29, 3, 0, 0}, {}, "2026-03-29T03:00:00+02:00"},
      // skipped: the digits stay, with the offset before the change
      {kCentralEurope, {0xEA, 0x07, 3, 29, 2, 30, 0}, {}, "2026-03-29T02:30:00+01:00"},
      // repeated: the first unless the record arrived nearer the second
      {kCentralEurope, kRepeated, {}, "2026-10-25T02:30:00+02:00"},
      {kCentralEurope, kRepeated, 1792888200, "2026-10-25T02:30:00+02:00"},  // 00:30Z
      {kCentralEurope, kRepeated, 1792891800, "2026-10-25T02:30:00+01:00"},  // 01:30Z
      {kCentralEurope, {0xEA, 0x07, 10, 25, 3, 0, 0}, {}, "2026-10-25T03:00:00+01:00"},
      {"UTC0", {0xEA, 0x07, 7, 1, 12, 0, 0}, {}, "2026-07-01T12:00:00+00:00"},
      {"NST3:30NDT,M3.2.0,M11.1.0", {0xEA, 0x07, 1, 5, 8, 0, 0}, {}, "2026-01-05T08:00:00-03:30"},
      {"IST-5:30", {0xEA, 0x07, 1, 5, 8, 0, 0}, {}, "2026-01-05T08:00:00+05:30"},
      // not a date: the digits alone, as before offsets were written
      {kCentralEurope, {}, {}, "0000-00-00T00:00:00"},
      {kCentralEurope, {0xEA, 0x07, 13, 1, 0, 0, 0}, {}, "2026-13-01T00:00:00"},
      {kCentralEurope, {0xEA, 0x07, 2, 29, 0, 0, 0}, {}, "2026-02-29T00:00:00"},
  };
  for (const Case& c : cases) {
    // Set anew for each case and before any conversion, since the offset is looked up in the zone
    // in force at that moment.
    const ScopedTimeZone zone(c.zone);
    std::optional<SystemClock::time_point> near;
    if (c.near) near = SystemClock::from_time_t(*c.near);
    EXPECT_EQ(stamp_text(c.stamp, near), c.text) << c.zone;
  }
}

TEST(RecordTime, ClockReadingsCarryMillisecondsAndTheOffset) {
  const ScopedTimeZone zone(kCentralEurope);
  // This is 00:59:59Z, the last second of summer time. One second later the local clock goes from
  // 02:59:59 back to 02:00:00, so only the offset shows that time went on.
  const SystemClock::time_point before_change = SystemClock::from_time_t(1792889999);
  EXPECT_EQ(clock_text(before_change + std::chrono::milliseconds(7)),
            "2026-10-25T02:59:59.007+02:00");
  EXPECT_EQ(clock_text(before_change + std::chrono::seconds(1)), "2026-10-25T02:00:00.000+01:00");
  // One millisecond before 1970 the count is negative. It must round down to second -1 with 999
  // ms; cutting towards zero would give second 0 with -1 ms.
  EXPECT_EQ(clock_text(SystemClock::from_time_t(0) - std::chrono::milliseconds(1)),
            "1970-01-01T00:59:59.999+01:00");
}

// The forms --since and --until take, and what they are refused for.
TEST(RecordTime, ParsesIsoTimesWithOrWithoutOffset) {
  const ScopedTimeZone zone(kCentralEurope);
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // The first six texts name one instant, 15:00:58Z, in different forms. A fraction is kept to the
  // millisecond, so .123456 gives 123. Impossible dates and hours are refused, not carried over
  // into the next day or month, and so is a bare count of seconds.
  const Case cases[] = {
      {"2026-12-18T16:00:58+01:00", 1797606058000},
      {"2026-12-18T15:00:58Z", 1797606058000},
      {"2026-12-18T15:00:58z", 1797606058000},
      {"2026-12-18T10:00:58-0500", 1797606058000},
      {"2026-12-18T16:00:58", 1797606058000},  // local time
      {"2026-12-18 16:00:58", 1797606058000},
      {"2026-12-18T16:00:58.5+01:00", 1797606058500},
      {"2026-12-18T16:00:58.123456Z", 1797609658123},
      {"2026-12-18T16:00", 1797606000000},
      {"2026-12-18", 1797548400000},           // local midnight
      {"2026-07-01T12:00:00", 1782900000000},  // summer time
      {"2026-10-25T02:30:00", 1792888200000},  // repeated hour: the first
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-12-18T16", std::nullopt},
      {"2026-12-18T16:00:58+1", std::nullopt},
      {"2026-12-18T16:00:58+24:00", std::nullopt},
      {"2026-12-18T16:00:58 junk", std::nullopt},
      {"2026-02-30T00:00:00", std::nullopt},
      {"2026-12-18T24:00:00", std::nullopt},
      {"1797606058", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(parse_time_text(c.text, &why), c.ms) << c.text;
    if (!c.ms) {
      // The reason is looked at only for refused texts, and has to name the expected form so that
      // a user can correct the option.
      EXPECT_NE(why.find("ISO 8601"), std::string::npos) << c.text << ": " << why;
    }
  }
  // What the runtime writes reads back as the instant it stands for.
  const SystemClock::time_point t =
      SystemClock::from_time_t(1792889999) + std::chrono::milliseconds(7);
  // The instant lies in the repeated hour, where the digits alone would be ambiguous; the written
  // offset makes the way back exact.
  EXPECT_EQ(parse_time_text(clock_text(t)), 1792889999007);
}

TEST(FormatFloat, GivesTheShortestText) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers keep all their digits without an exponent, as 16777216000 does, and negative
  // zero keeps its sign. 123456789 has no exact float; the nearest is 123456792, and that is what
  // gets written.
  const Case cases[] = {
      {1500.0f, "1500"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {16777216000.0f, "16777216000"},
      {1e-7f, "1e-07"},
      {-0.0f, "-0"},
      {123456789.0f, "123456792"},
      {FLT_MAX, "3.4028235e+38"},
      {FLT_MIN, "1.1754944e-38"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

// Read as float, and as double narrowed to float: the shortest float text of
// 0x15AE43FD ("7.038531e-26") passes the first and fails the second.
const std::uint32_t kDoubleRoundingPatterns[] = {0x15AE43FD, 0x95AE43FD};

TEST(FormatFloat, EveryBitPatternReadsBackIdentically) {
  std::mt19937 random(20261218);
  // The edges of the format: both zeros, the smallest subnormal and the largest negative one, the
  // largest finite values of either sign, the smallest normal value, and the next float above 1.
  std::vector<std::uint32_t> patterns = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF,
                                         0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, 0x3F800001};
  patterns.insert(patterns.end(), std::begin(kDoubleRoundingPatterns),
                  std::end(kDoubleRoundingPatterns));
  // The generator yields all 32 bits, so the samples cover both signs and every size of exponent,
  // NaNs among them.
  for (int i = 0; i < 300000; ++i) patterns.push_back(random());
  for (std::uint32_t bits : patterns) {
    const float value = float_of(bits);
    const std::string text = format_float(value);
    const float back = std::strtof(text.c_str(), nullptr);
    const float narrowed = static_cast<float>(std::strtod(text.c_str(), nullptr));
    // A NaN only has to read back as some NaN, since text doesn't carry its payload bits.
    if (std::isnan(value)) {
      ASSERT_TRUE(std::isnan(back)) << text;
    } else {
      ASSERT_EQ(bits_of(back), bits) << text;
      // This is the stricter demand. For the double-rounding patterns the shortest text that
      // strtof reads back fails here, so format_float has to give a text that survives both ways
      // of reading.
      ASSERT_EQ(bits_of(narrowed), bits) << text;
    }
  }
  EXPECT_LE(format_float(float_of(0x15AE43FD)).size(), 24u);
}

TEST(RecordJson, FloatsReadBackAsTheSameSinglePrecisionValue) {
  // jsoncpp reads numbers as double (or integer); the value narrowed to
  // float must be the one in the record, sign of zero included.
  std::mt19937 random(5050);
  std::vector<unsigned char> bytes = hand_written_record();
  // 0xCB800000 is -16777216 and 0x4F7FFFFF is 4294967040, whole numbers that a parser may hold as
  // integers. An integer has no negative zero, so 0x80000000 must be written in a form jsoncpp
  // takes as a double. The last four are the infinities and two NaNs.
  std::vector<std::uint32_t> patterns = {0x80000000, 0x00000000, 0x00000001, 0x80000001,
                                         0x7F7FFFFF, 0xCB800000, 0x4F7FFFFF, 0x7F800000,
                                         0xFF800000, 0x7FC00000, 0xFFC00001};
  patterns.insert(patterns.end(), std::begin(kDoubleRoundingPatterns),
                  std::end(kDoubleRoundingPatterns));
  for (int i = 0; i < 20000; ++i) patterns.push_back(random());
  const char* keys[] = {"val_0500", "val_0502", "val_0504"};
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::size_t field = i % 3;
    // The patterns take turns over the three floats, four bytes apart: i = 4 gives field 1,
    // val_0502. The buffer is reused, so the other two fields still hold earlier patterns, and the
    // line must stay valid JSON with those in it too.
    put_float(bytes, qv520::kVal0500Offset + 4 * field, patterns[i]);
    const std::string json = decode_qv520(bytes).json();
    // Readers split the output at line ends, so a record must never contain one itself.
    ASSERT_EQ(json.find('\n'), std::string::npos);
    const Json::Value value = parse_strict(json);
    const Json::Value& number = value[keys[field]];
    const float written = float_of(patterns[i]);
    if (!std::isfinite(written)) {
      // JSON has no number for an infinity or a NaN, so these are written as null and the rest of
      // the line stays readable.
      ASSERT_TRUE(number.isNull()) << json;
    } else {
      ASSERT_TRUE(number.isNumeric()) << json;
      ASSERT_EQ(bits_of(number.asFloat()), patterns[i]) << json;
    }
  }
}

class LineSinkTest : public ::testing::Test {
 protected:
  std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // googletest builds a new fixture for each test, so every test gets its own folder and
  // records.jsonl can be used again without leftovers.
  TempFolder folder_{"line-sink"};
};

TEST_F(LineSinkTest, ThreadsWriteWholeLinesAppendedToTheFile) {
  const std::string path = folder_.file("records.jsonl");
  { std::ofstream(path) << "kept\n"; }
  // A buffer for all of it: this is about whole lines, not about overflow.
  LineWriter::Options room;
  // 64 MiB against about 7 MB of lines (2400 of a little over 3000 bytes), so a dropped line can't
  // be put down to a full buffer.
  room.buffer_bytes = 64 << 20;
  const std::shared_ptr<LineSink> sink = LineSink::open(path, {}, room);
  // Long lines make a torn write likely if lines were not kept whole.
  const std::string body(3000, 'x');
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        sink->write_line(std::to_string(t) + ':' + std::to_string(i) + ':' + body);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Visible once flushed, before the sink is closed.
  ASSERT_TRUE(sink->flush(std::chrono::seconds(30)));
  // Only lines given to this sink count: 8 * 300 = 2400. The file has 2401, because "kept" was
  // there before and must survive the opening.
  EXPECT_EQ(sink->counts().written, static_cast<std::uint64_t>(kThreads * kLines));
  EXPECT_EQ(sink->counts().lost(), 0u);
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  EXPECT_EQ(lines[0], "kept");
  std::set<std::string> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_GE(line.size(), body.size());
    // A line cut into by another thread would not end in the unbroken run of 3000 x. What precedes
    // it is the prefix, and 2400 different prefixes mean that each line arrived exactly once.
    ASSERT_EQ(line.substr(line.size() - body.size()), body);
    seen.insert(line.substr(0, line.size() - body.size()));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Records handed over as bytes come out as their lines, in the order they
// were handed over among the other lines, and count as one line each.
TEST_F(LineSinkTest, RecordsHandedOverAsBytesComeOutAsTheirLinesInOrder) {
  const std::string path = folder_.file("records.jsonl");
  const std::vector<unsigned char> bytes = hand_written_record();
  const std::shared_ptr<LineSink> sink = LineSink::open(path);
  std::vector<std::string> expected;
  for (std::uint64_t seq = 1; seq <= 50; ++seq) {
    RecordArrival arrival;
    arrival.data_id = 7;
    arrival.type = kQV520RecordType;
    // Each record gets its own millisecond, and receivedAt shows it. The sequence number isn't in
    // the line, so without this all fifty record lines would be alike and a wrong order among them
    // would go unseen.
    arrival.received_ms = 1797582601000 + static_cast<std::int64_t>(seq);
    arrival.seq = seq;
    arrival.stamp = ttime{0xEA, 0x07, 12, 18, 9, 30, 1};
    arrival.bytes = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    sink->write_record(arrival);
    // The expected line is rendered in the same process as the sink's own, so the test holds in
    // whatever time zone it runs.
    expected.push_back(decode_arrival(arrival).json());
    const std::string status = R"({"type":"status","seq":)" + std::to_string(seq) + "}";
    sink->write_line(status);
    expected.push_back(status);
  }
  ASSERT_TRUE(sink->flush(std::chrono::seconds(30)));
  EXPECT_EQ(sink->counts().written, 100u);
  EXPECT_EQ(read_lines(path), expected);
}

TEST_F(LineSinkTest, UnopenableFileIsNamedInTheError) {
  const std::string path = folder_.file("missing-dir/records.jsonl");
  try {
    // The folder in the path doesn't exist, so opening must throw. Without an exception the next
    // line fails the test.
    LineSink::open(path);
    FAIL() << "opened " << path;
  } catch (const ConfigError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
  EXPECT_TRUE(LineSink::open("-"));
  EXPECT_TRUE(LineSink::open(""));
}

// A reader that stops reading: the producers never wait for it (the buffer
// fills, then lines are dropped and counted), and closing gives up on what
// is still pending after its bound instead of hanging.
TEST_F(LineSinkTest, StalledReaderDropsCountedLinesAndCloseIsBounded) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LineWriter::Options small;
  small.buffer_bytes = 64 * 1024;
  small.batch_interval = std::chrono::milliseconds(5);
  // The writer takes over the write end through UniqueFd; the test keeps the read end, reads
  // nothing until the writer is closed, and must close it itself.
  LineWriter writer("test pipe", UniqueFd(fds[1]), small);
  const std::string line(99, 'x');
  constexpr int kLines = 20000;  // 2 MB: far more than the pipe and the buffer hold
  for (int i = 0; i < kLines; ++i) writer.write_line(line);
  writer.close(std::chrono::milliseconds(300));
  // Taken after close, when pending lines have been given up and the numbers no longer change.
  const LineWriter::Counts counts = writer.counts();
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_GT(counts.failed, 0u);  // accepted, still pending when closing gave up
  // No line may vanish unaccounted for: all 20000 are either written or lost, whether dropped at
  // the full buffer or still pending at the close.
  EXPECT_EQ(counts.written + counts.lost(), static_cast<std::uint64_t>(kLines));
  EXPECT_NE(writer.loss_summary().find("test pipe: "), std::string::npos);

  // What did get through is whole lines only.
  std::string text;
  char buffer[65536];
  // With a non-blocking read end the drain stops once the pipe is empty, instead of waiting for
  // more should the write end still be open.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  // Each line is 99 characters and a newline, so the bytes must be exactly 100 times the lines
  // counted as written. Part of a line left in the pipe would break this.
  EXPECT_EQ(text.size(), counts.written * (line.size() + 1));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(counts.written));
}

// The reader closes its end: the owner hears of it once, and every line from
// then on is counted as lost.
TEST_F(LineSinkTest, ReaderGoneIsSignalledOnceAndLaterLinesAreCounted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // it lets the write fail with an error that the writer can handle. The setting applies to the
  // whole process and isn't put back here.
  signal(SIGPIPE, SIG_IGN);
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> calls{0};
  LineWriter writer("test pipe", UniqueFd(fds[1]), LineWriter::Options(), [&] { ++calls; });
  for (int i = 0; i < 10; ++i) writer.write_line("{}");
  // A flush succeeds once nothing is pending, even if the lines were lost and not written. It also
  // makes sure that the five lines below come after the loss of the reader was noticed.
  ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  for (int i = 0; i < 5; ++i) writer.write_line("{}");
  writer.close(std::chrono::seconds(30));
  EXPECT_TRUE(writer.reader_gone());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(writer.counts().written, 0u);
  // The 10 lines before the flush and the 5 after it are all lost, while the callback ran once and
  // not once per line or batch.
  EXPECT_EQ(writer.counts().lost(), 15u);
}
