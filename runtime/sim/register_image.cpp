#include "sim/register_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/errors.h"
#include "base/json_file.h"

namespace smd::sim {
namespace {

// One past the highest address, so range tests use less-than: 0xFFFF passes and 0x10000 does not.
constexpr int kRegisterAddressCount = 0x10000;
// A register file is an object holding at most one more object ("ramp"); any
// deeper nesting is a mistake, and the parser's recursion must stay bounded.
constexpr unsigned kMaxNestingDepth = 16;
// 0x10000 registers with ramps fit in well under this.
constexpr std::size_t kMaxRegisterFileBytes = 4 << 20;

constexpr const char kAddressForms[] =
    "a register address (0x0000..0xFFFF, in hex as \"0x0101\" or in decimal as \"257\")";
constexpr const char kRampKey[] = "ramp";
constexpr const char kRoundStartKey[] = "roundStart";
constexpr const char kCoilsKey[] = "coils";
constexpr const char kDiscreteInputsKey[] = "discreteInputs";

// Where in the file a value stands, as "line L, column C: ", or "" when the
// value did not come from a parsed text.
using Locator = std::function<std::string(const Json::Value&)>;

// Pads to four digits, so an error shows 257 as 0x0101 whichever way the file spelled it.
std::string hex_address(int address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
  return text;
}

// "0x0101" / "0X0101" (hex) or "257" (decimal); -1 if the key is neither.
int parse_address(const std::string& key) {
  const bool hex = key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X');
  const std::string digits = hex ? key.substr(2) : key;
  // Eight digits at most keep the sum within a 64-bit long (0xFFFFFFFF at the largest) until the
  // range test at the end. A bare "0x" does not count as hex and is refused at its x.
  if (digits.empty() || digits.size() > 8) return -1;
  long value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    // For "0x0101" the value goes 0, 1, 16, 257; for "257" it goes 2, 25, 257.
    value = value * (hex ? 16 : 10) + digit;
  }
  return value < kRegisterAddressCount ? static_cast<int>(value) : -1;
}

class Checker {
 public:
  Checker(std::string origin, Locator locate)
      : origin_(std::move(origin)), locate_(std::move(locate)) {}

  // Being noreturn, it lets callers carry on after a failed test without a return, knowing that
  // the test held.
  [[noreturn]] void fail(const Json::Value& where, const std::string& what) const {
    throw ConfigError("register file " + origin_ + ": " + locate_(where) + what);
  }

  int address(const std::string& key, const Json::Value& where, const std::string& context) const {
    const int address = parse_address(key);
    if (address < 0) {
      fail(where, context + "\"" + key + "\" is not " + kAddressForms);
    }
    return address;
  }

  std::uint16_t register_value(const Json::Value& value, const std::string& what) const {
    if (value.type() != Json::intValue && value.type() != Json::uintValue) {
      fail(value, what + ": expected an integer, not " + describe(value));
    }
    // isInt64() has to come first: asInt64() throws an error of its own on an unsigned number
    // beyond its range, and the message below would be lost.
    const bool fits = value.isInt64() && value.asInt64() >= -32768 && value.asInt64() <= 65535;
    if (!fits) {
      fail(value, what + ": " + value.asString() +
                      " does not fit a 16-bit register (0..65535, or -32768..-1 for the "
                      "two's complement)");
    }
    const Json::Int64 number = value.asInt64();
    // Keeps the low 16 bits: -1 becomes 65535 and -32768 becomes 32768, while 0..65535 stay as
    // they are.
    return static_cast<std::uint16_t>(number & 0xFFFF);
  }

  // Address -> value of one object of registers, each address given once.
  std::map<std::uint16_t, std::uint16_t> registers(
      const Json::Value& object, const std::string& context, const std::string& expected,
      const std::function<bool(const std::string&)>& reserved) const {
    std::map<std::uint16_t, std::uint16_t> result;
    // Holds the spelling each address was first given in. "0x0101" and "257" are different JSON
    // keys but one register, so only the parsed address reveals the clash, and the error can quote
    // both.
    std::map<std::uint16_t, std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string key = it.name();
      // The caller reads reserved keys itself. Inside "ramp" nothing is reserved, so a second
      // "ramp" nested there ends below as an unknown key.
      if (reserved(key)) continue;
      const int address = parse_address(key);
      if (address < 0) fail(*it, context + "unknown key \"" + key + "\": expected " + expected);
      const auto previous = keys.find(static_cast<std::uint16_t>(address));
      if (previous != keys.end()) {
        fail(*it, context + "register " + hex_address(address) + " is given twice (\"" +
                      previous->second + "\" and \"" + key + "\")");
      }
      keys.emplace(static_cast<std::uint16_t>(address), key);
      result[static_cast<std::uint16_t>(address)] =
          register_value(*it, context + "register " + hex_address(address));
    }
    return result;
  }

  // The addresses of one object of bits whose value is 1 (each 0 or 1).
  std::set<std::uint16_t> bits(const Json::Value& object, const std::string& key) const {
    if (!object.isObject()) {
      fail(object, "\"" + key + "\": expected an object of addresses and bits (0 or 1), not " +
                       describe(object));
    }
    std::set<std::uint16_t> set;
    for (auto it = object.begin(); it != object.end(); ++it) {
      const int address = this->address(it.name(), *it, "\"" + key + "\": ");
      const Json::Value& bit = *it;
      const bool number = bit.type() == Json::intValue || bit.type() == Json::uintValue;
      if (!number || !bit.isInt64() || (bit.asInt64() != 0 && bit.asInt64() != 1)) {
        fail(bit, "\"" + key + "\": " + hex_address(address) + ": expected 0 or 1, not " +
                      describe(bit));
      }
      if (bit.asInt64() == 1) set.insert(static_cast<std::uint16_t>(address));
    }
    return set;
  }

  static std::string describe(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue:
        return "null";
      case Json::realValue:
        return "the real number " + value.asString();
      case Json::stringValue:
        return "the string \"" + value.asString() + "\"";
      case Json::booleanValue:
        return value.asBool() ? "true" : "false";
      case Json::arrayValue:
        return "an array";
      case Json::objectValue:
        return "an object";
      // The integer types are what remains, and they print as their number.
      default:
        return value.asString();
    }
  }

 private:
  std::string origin_;
  Locator locate_;
};

}  // namespace

RegisterImage RegisterImage::check(const Json::Value& root, const std::string& origin,
                                   const Locator& locate) {
  const Checker checker(origin, locate);
  if (!root.isObject()) {
    checker.fail(root, "expected an object of register addresses and values, not " +
                           Checker::describe(root));
  }
  const auto is_reserved = [](const std::string& key) {
    return key == kRampKey || key == kRoundStartKey || key == kCoilsKey ||
           key == kDiscreteInputsKey;
  };

  std::map<std::uint16_t, std::uint16_t> values = checker.registers(
      root, "",
      std::string(kAddressForms) + ", \"ramp\", \"roundStart\", \"coils\" or \"discreteInputs\"",
      is_reserved);
  std::map<std::uint16_t, std::uint16_t> ramps;
  int round_start = 0x0101;

  if (root.isMember(kRampKey)) {
    const Json::Value& ramp = root[kRampKey];
    if (!ramp.isObject()) {
      checker.fail(ramp, "\"ramp\": expected an object of register addresses and steps, not " +
                             Checker::describe(ramp));
    }
    ramps = checker.registers(ramp, "\"ramp\": ", kAddressForms,
                              [](const std::string&) { return false; });
  }
  if (root.isMember(kRoundStartKey)) {
    const Json::Value& start = root[kRoundStartKey];
    if (start.isString()) {
      round_start = checker.address(start.asString(), start, "\"roundStart\": ");
    } else if ((start.type() == Json::intValue || start.type() == Json::uintValue) &&
               start.isInt64() && start.asInt64() >= 0 && start.asInt64() < kRegisterAddressCount) {
      round_start = static_cast<int>(start.asInt64());
    } else {
      checker.fail(start, "\"roundStart\": expected a register address such as \"0x0101\", not " +
                              Checker::describe(start));
    }
  }
  RegisterImage image;
  if (root.isMember(kCoilsKey)) image.coils_ = checker.bits(root[kCoilsKey], kCoilsKey);
  if (root.isMember(kDiscreteInputsKey)) {
    image.discrete_inputs_ = checker.bits(root[kDiscreteInputsKey], kDiscreteInputsKey);
  }
  image.values_ = std::move(values);
  image.ramps_ = std::move(ramps);
  image.round_start_ = round_start;
  return image;
}

RegisterImage RegisterImage::load(const std::string& path) {
  const JsonFile file = read_json_file(
      path, "register file", {kMaxRegisterFileBytes, kMaxNestingDepth, kMaxRegisterFileBytes});
  return check(file.root, path,
               [&file](const Json::Value& value) { return position_in(file.text, value); });
}

RegisterImage RegisterImage::from_json(const Json::Value& registers, const std::string& origin) {
  return check(registers, origin, [](const Json::Value&) { return std::string(); });
}

// Value plus step times round, each part 0 if the address is not in its map. A value of 500 with a
// step of 5 reads 515 in round 3; a value of 0 with a step of 65535 reads 65534 in round 2.
std::uint16_t RegisterImage::value(std::uint16_t address, std::uint64_t round) const {
  std::uint64_t value = 0;
  if (const auto it = values_.find(address); it != values_.end()) value = it->second;
  // 2^16 divides 2^64, so the product may wrap in 64 bits and still be right mod 2^16.
  if (const auto it = ramps_.find(address); it != ramps_.end()) value += it->second * round;
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

int RegisterImage::round_start() const { return round_start_; }

// The maps are sorted, so their last keys are the highest addresses. The sum is 32 bits wide
// because 0xFFFF gives 0x10000, which a 16-bit result would turn into 0.
std::uint32_t RegisterImage::end_address() const {
  std::uint32_t end = 0;
  if (!values_.empty()) end = values_.rbegin()->first + 1u;
  if (!ramps_.empty()) end = std::max<std::uint32_t>(end, ramps_.rbegin()->first + 1u);
  return end;
}

std::uint32_t RegisterImage::bits_end_address() const {
  std::uint32_t end = 0;
  if (!coils_.empty()) end = *coils_.rbegin() + 1u;
  if (!discrete_inputs_.empty())
    end = std::max<std::uint32_t>(end, *discrete_inputs_.rbegin() + 1u);
  return end;
}

}  // namespace smd::sim
