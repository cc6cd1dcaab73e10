#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sim/sim_namespace.h"

namespace smd::sim {

// The holding registers a simulated QV520 answers with, as given in a register
// file (JSON):
//
//   {"0x0101": 1, "0x0102": 500, "1280": 0, "ramp": {"0x0102": 5}, "roundStart": "0x0101"}
//
// Keys are register addresses, hex "0x..." or decimal; values are 0..65535, or
// -32768..-1 taken as the 16-bit two's complement. Registers not named read 0.
// "ramp" adds its step (same range, mod 65536) to a register once per round, so
// successive poll rounds see different readings. "roundStart" is the start
// address of the read that begins a round (0x0101 unless given). "coils" and
// "discreteInputs" give the bits of those tables by address, 0 or 1
// ({"coils": {"0x0000": 1}}); bits not named read 0.
class RegisterImage {
 public:
  // Reads and checks a register file; ConfigError naming the file, and the line
  // and column where the file says where the fault is.
  static RegisterImage load(const std::string& path);
  // Checks an already parsed register file; `origin` names it in errors.
  static RegisterImage from_json(const Json::Value& registers, const std::string& origin);

  // The register's value in the given round; round 0 is the value as written.
  std::uint16_t value(std::uint16_t address, std::uint64_t round) const;
  int round_start() const;
  // One past the highest address that has a value or a ramp (0 if none), so a
  // simulator can size its register table to cover every register named.
  std::uint32_t end_address() const;

  bool coil(std::uint16_t address) const { return coils_.count(address) != 0; }
  bool discrete_input(std::uint16_t address) const { return discrete_inputs_.count(address) != 0; }
  // One past the highest coil or discrete input that is set (0 if none).
  std::uint32_t bits_end_address() const;

 private:
  // `locate` turns a value into "line L, column C: " (or "") for error messages.
  static RegisterImage check(const Json::Value& root, const std::string& origin,
                             const std::function<std::string(const Json::Value&)>& locate);

  std::map<std::uint16_t, std::uint16_t> values_;
  std::map<std::uint16_t, std::uint16_t> ramps_;
  std::set<std::uint16_t> coils_;            // the coils that are 1
  std::set<std::uint16_t> discrete_inputs_;  // the discrete inputs that are 1
  int round_start_ = 0x0101;
};

}  // namespace smd::sim
