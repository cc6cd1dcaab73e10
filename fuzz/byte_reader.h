#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv520_fuzz {

// Reads a fuzz input front to back; past the end every read gives zeros, so
// a program cut short by the fuzzer still runs to its end.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

  std::uint16_t u16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | (byte() << 8));
  }

  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
  }

  // Up to `count` bytes: fewer when the input ends first.
  std::vector<unsigned char> bytes(std::size_t count) {
    const std::size_t available = empty() ? 0 : size_ - pos_;
    const std::size_t taken = count < available ? count : available;
    std::vector<unsigned char> out(data_ + pos_, data_ + pos_ + taken);
    pos_ += taken;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace qv520_fuzz
