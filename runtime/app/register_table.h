#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app_namespace.h"
#include "poll/modbus_link.h"

// The four tables of a Modbus slave as the bench tools read them, and how
// what was read is printed: a table of one row per address (or per value).
namespace smd::app {

enum class DataTable {
  holding,          // function 0x03
  input,            // 0x04
  coils,            // 0x01
  discrete_inputs,  // 0x02
};

bool is_bit_table(DataTable table);
// "holding registers", "input registers", "coils", "discrete inputs".
const char* table_name(DataTable table);
// The most one read request carries (Modbus application protocol: 125
// registers, 2000 bits; libmodbus names the same limits).
int most_per_read(DataTable table);

// The read of `count` entries of `table` from `start`, as a request for
// ModbusLink::exchange: registers, or bits as 0 and 1, into `values`.
std::function<int(modbus_t*)> read_request(DataTable table, int start, int count,
                                           std::vector<std::uint16_t>& values);

// How the entries read are shown: the 16-bit table, or one value type.
struct Layout {
  std::string type;     // "", "u16", "i16", "u32", "i32", "float32"
  bool low_word_first;  // 32-bit values: the low word at the lower address
  int shown_offset;     // added to protocol addresses when printed (--one-based)

  int words() const { return type == "u32" || type == "i32" || type == "float32" ? 2 : 1; }
};

// "0x0101", or with --one-based the register number "258".
std::string address_text(int address, const Layout& layout);

// The table of what was read from `start`, on standard output.
void print_values(DataTable table, int start, const std::vector<std::uint16_t>& values,
                  const Layout& layout);

}  // namespace smd::app
