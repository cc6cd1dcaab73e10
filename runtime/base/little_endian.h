#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

// The records' integers are little-endian whatever the host's own order.
namespace smd::base {

// The unsigned 32-bit integer stored little-endian at `bytes` (no alignment
// needed).
inline std::uint32_t read_le32(const void* bytes) {
  std::uint32_t stored = 0;
  std::memcpy(&stored, bytes, sizeof stored);
  return le32toh(stored);
}

}  // namespace smd::base
