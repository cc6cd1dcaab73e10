/*
 * Builds Modbus read requests and prints what they bring back. read_request() returns a callable
 * that runs later on a modbus_t and fills the caller's vector, one 16-bit entry per register or
 * bit. print_values() takes such a vector and picks a bit, word or typed table, with
 * address_text() formatting the address column. The vector carries neither its table nor its start
 * address, so both calls have to be given the same ones.
 */
#include "app/register_table.h"

#include <modbus/modbus.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace smd::app {

bool is_bit_table(DataTable table) {
  return table == DataTable::coils || table == DataTable::discrete_inputs;
}

const char* table_name(DataTable table) {
  switch (table) {
    case DataTable::holding:
      return "holding registers";
    case DataTable::input:
      return "input registers";
    case DataTable::coils:
      return "coils";
    case DataTable::discrete_inputs:
      return "discrete inputs";
  }
  return "registers";
}

int most_per_read(DataTable table) {
  return is_bit_table(table) ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
}

// The vector is sized now but filled when the returned callable runs, through a reference, so it
// has to outlive the callable and keep at least `count` entries. `count` must not be negative: the
// cast to size_t would make it huge.
std::function<int(modbus_t*)> read_request(DataTable table, int start, int count,
                                           std::vector<std::uint16_t>& values) {
  values.assign(static_cast<std::size_t>(count), 0);
  return [table, start, count, &values](modbus_t* context) {
    if (!is_bit_table(table)) {
      return table == DataTable::input
                 ? modbus_read_input_registers(context, start, count, values.data())
                 : modbus_read_registers(context, start, count, values.data());
    }
    // libmodbus stores one byte per bit, so the bits pass through a byte buffer before they are
    // widened.
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
    const int rc = table == DataTable::coils
                       ? modbus_read_bits(context, start, count, bits.data())
                       : modbus_read_input_bits(context, start, count, bits.data());
    // A failed read returns -1: the loop then copies nothing and the caller gets the -1.
    for (int i = 0; i < rc; ++i) values[static_cast<std::size_t>(i)] = bits[i] != 0 ? 1 : 0;
    return rc;
  };
}

std::string address_text(int address, const Layout& layout) {
  char text[16];
  if (layout.shown_offset != 0) {
    std::snprintf(text, sizeof text, "%d", address + layout.shown_offset);
  } else {
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
  }
  return text;
}

namespace {

void print_bits(int start, const std::vector<std::uint16_t>& bits, const Layout& layout) {
  std::printf("%-8s %s\n", "address", "value");
  for (std::size_t i = 0; i < bits.size(); ++i) {
    std::printf("%-8s %u\n", address_text(start + static_cast<int>(i), layout).c_str(),
                static_cast<unsigned>(bits[i]));
  }
}

void print_words(int start, const std::vector<std::uint16_t>& registers, const Layout& layout) {
  std::printf("%-8s %-6s %8s %8s\n", "address", "hex", "unsigned", "signed");
  for (std::size_t i = 0; i < registers.size(); ++i) {
    const std::uint16_t value = registers[i];
    // The same 16 bits are shown both ways: 0xFFFE prints as 65534 and -2.
    std::printf("%-8s 0x%04X %8u %8d\n", address_text(start + static_cast<int>(i), layout).c_str(),
                value, value, static_cast<int>(static_cast<std::int16_t>(value)));
  }
}

void print_typed(int start, const std::vector<std::uint16_t>& registers, const Layout& layout) {
  std::printf("%-8s %-10s %s\n", "address", "hex", layout.type.c_str());
  const std::size_t words = static_cast<std::size_t>(layout.words());
  // Only whole values get a row: five registers shown as u32 give rows at offsets 0 and 2, and the
  // fifth is not printed.
  for (std::size_t i = 0; i + words <= registers.size(); i += words) {
    const std::string where = address_text(start + static_cast<int>(i), layout);
    if (words == 1) {
      const std::uint16_t value = registers[i];
      if (layout.type == "u16") {
        std::printf("%-8s 0x%04X     %u\n", where.c_str(), value, value);
      } else {
        std::printf("%-8s 0x%04X     %d\n", where.c_str(), value,
                    static_cast<int>(static_cast<std::int16_t>(value)));
      }
      continue;
    }
    // Registers 0x1234, 0x5678 give 0x12345678, or 0x56781234 with the low word first. Both halves
    // are widened to 32 unsigned bits so that the shift cannot overflow a signed int.
    const std::uint32_t high = layout.low_word_first ? registers[i + 1] : registers[i];
    const std::uint32_t low = layout.low_word_first ? registers[i] : registers[i + 1];
    const std::uint32_t bits = high << 16 | low;
    if (layout.type == "u32") {
      std::printf("%-8s 0x%08" PRIX32 " %" PRIu32 "\n", where.c_str(), bits, bits);
    } else if (layout.type == "i32") {
      std::printf("%-8s 0x%08" PRIX32 " %" PRId32 "\n", where.c_str(), bits,
                  static_cast<std::int32_t>(bits));
    } else {
      float value = 0;
      // Copies the bit pattern instead of converting the number: 0x3FC00000 prints as 1.5.
      std::memcpy(&value, &bits, sizeof value);
      std::printf("%-8s 0x%08" PRIX32 " %.9g\n", where.c_str(), bits, static_cast<double>(value));
    }
  }
}

}  // namespace

void print_values(DataTable table, int start, const std::vector<std::uint16_t>& values,
                  const Layout& layout) {
  if (is_bit_table(table)) {
    print_bits(start, values, layout);
  } else if (layout.type.empty()) {
    print_words(start, values, layout);
  } else {
    print_typed(start, values, layout);
  }
  // Shows the rows at once even when standard output is a pipe or file, which stdio buffers in
  // full.
  std::fflush(stdout);
}

}  // namespace smd::app
