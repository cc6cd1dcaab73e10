#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qv520/fixed_point.h"
#include "qv520/qv520_record_layout.h"
#include "sim/register_image.h"
#include "support/host_process.h"

// A QV520 register image whose rounds tell themselves apart, and the records
// a host publishes from it, for checking records against the registers.

// Registers of every block the QV520 reads, several of them changing from
// round to round; 0x0102 counts the rounds, so a record tells its round.
constexpr int kRoundCounterBase = 100;
inline std::string register_file() {
  Json::Value regs(Json::objectValue);
  Json::Value ramp(Json::objectValue);
  regs["0x0101"] = 4660;
  regs["0x0102"] = kRoundCounterBase;
  ramp["0x0102"] = 1;
  for (int i = 0; i < 32; ++i) regs[std::to_string(0x0300 + i)] = 1000 + 37 * i;
  ramp[std::to_string(0x0305)] = 7;
  ramp[std::to_string(0x031F)] = 65535;  // counts down
  regs["0x0501"] = 1;                    // 1 + 0.5 -> 1500
  regs["0x050C"] = 0x02FA;
  regs["0x050D"] = 0xF080;
  regs["0x0502"] = 0xFFFF;  // -1
  regs["0x0503"] = 0xFFFF;
  regs["0x0505"] = 3;  // val_0504 moves with its fraction part
  ramp["0x0511"] = 50000;
  regs["ramp"] = ramp;
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, regs);
}

inline std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

template <typename T>
void put_le(std::vector<unsigned char>& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the test hosts are little-endian
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The bytes before the stamp of the record a round of `image` decodes to.
inline std::vector<unsigned char> expected_record(const smd::sim::RegisterImage& image,
                                                  std::uint32_t data_id, std::uint64_t round) {
  auto reg = [&](int address) { return image.value(static_cast<std::uint16_t>(address), round); };
  std::vector<unsigned char> out;
  put_le(out, data_id);
  put_le(out, reg(0x0101));
  put_le(out, reg(0x0102));
  for (int i = 0; i < 32; ++i) put_le(out, reg(0x0300 + i));
  for (int k = 0; k < 3; ++k) {
    const int integer = 0x0500 + 2 * k;
    const int fraction = 0x050C + 2 * k;
    put_le(out, qv520::decode_fixed_point(qv520::signed_pair(reg(integer), reg(integer + 1)),
                                          qv520::signed_pair(reg(fraction), reg(fraction + 1))));
  }
  return out;
}

// The round a record's counter register names, modulo the counter's range
// (every ramp of the image repeats with that period, so it is exact).
inline std::uint64_t record_round(const std::vector<unsigned char>& bytes) {
  const std::size_t at = qv520::kRegs0101Offset + 2;  // regs_0101[1], register 0x0102
  const std::uint16_t counter = static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  return static_cast<std::uint16_t>(counter - kRoundCounterBase);
}

struct Record {
  std::uint32_t data_id;
  std::string time;
  std::vector<unsigned char> bytes;
};

// One line of a records file: the record it holds, or nothing for a status or
// alarm line. A line that is not JSON is a test failure.
inline std::optional<Record> parse_record_line(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::istringstream in(line);
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << line;
    return std::nullopt;
  }
  if (value["type"].asString() != "record") return std::nullopt;
  EXPECT_EQ(value["recordType"].asInt(), kQV520RecordType) << line;
  return Record{value["dataId"].asUInt(), value["time"].asString(),
                from_hex(value["record"].asString())};
}

// The record lines of a records file (status and alarm lines skipped).
inline std::vector<Record> read_records(const std::string& path) {
  std::vector<Record> records;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (std::optional<Record> record = parse_record_line(line)) records.push_back(*record);
  }
  return records;
}

inline std::size_t count_records(const std::string& path) {
  const std::string text = read_file(path);
  std::size_t count = 0;
  for (std::size_t at = text.find("\"recordType\""); at != std::string::npos;
       at = text.find("\"recordType\"", at + 1)) {
    ++count;
  }
  return count;
}
