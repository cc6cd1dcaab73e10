#pragma once

#include <cstddef>

// The QV520 record's byte format, written once: the plug-in's packed record
// asserts against it and the host reads records through it. Every field is
// little-endian; the stamp is the host's 7-byte local time.

// The record type the QV520 publishes its records under.
constexpr int kQV520RecordType = 5050;

namespace qv520 {

constexpr std::size_t kRecordLength = 91;

constexpr std::size_t kDataIdOffset = 0;    // u32
constexpr std::size_t kRegs0101Offset = 4;  // u16 x kStatusCount, the status block
constexpr std::size_t kRegs0101Count = 2;
constexpr std::size_t kRegs0300Offset = 8;  // u16 x kTableCount, the register table
constexpr std::size_t kRegs0300Count = 32;
constexpr std::size_t kVal0500Offset = 72;  // f32
constexpr std::size_t kVal0502Offset = 76;  // f32
constexpr std::size_t kVal0504Offset = 80;  // f32
constexpr std::size_t kStampOffset = 84;
constexpr std::size_t kStampLength = 7;

constexpr const char* kRegs0101Name = "regs_0101";
constexpr const char* kRegs0300Name = "regs_0300";

// The three values are the record's analog signals, named as their fields.
constexpr const char* kVal0500Name = "val_0500";
constexpr const char* kVal0502Name = "val_0502";
constexpr const char* kVal0504Name = "val_0504";
constexpr const char* kAnalogSignalNames[] = {kVal0500Name, kVal0502Name, kVal0504Name};

}  // namespace qv520
