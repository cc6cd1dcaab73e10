/*
 * Plays the controller for a device without any line or wait. poll_round starts a round with
 * RefreshStatus; the device's read requests arrive in OnReadRegisters, which only records them,
 * and the loop in poll_round then copies registers from the fixed image into the device and has it
 * process them.
 */
#include "bench/immediate_host.h"

#include <algorithm>

namespace bench {

namespace {

// A device asks for three reads a round; more would mean a loop.
constexpr int kMostResponsesPerRound = 8;

}  // namespace

ImmediateHost::ImmediateHost() {
  image_[0x0101] = 0x1234;
  image_[0x0102] = 0xABCD;
  for (std::uint16_t i = 0; i < 32; ++i) image_[0x0300 + i] = static_cast<std::uint16_t>(i * 3);
  const std::uint16_t integer_parts[6] = {0x0000, 0x0001, 0x0000, 0x0002, 0xFFFF, 0xFFFF};
  const std::uint16_t fraction_parts[6] = {0x02FA, 0xF080, 0xFD05, 0x0F80, 0x0000, 0x0000};
  // These fill 0x0500 to 0x0505 and 0x050C to 0x0511; the six registers between stay zero.
  std::copy(integer_parts, integer_parts + 6, image_.begin() + 0x0500);
  std::copy(fraction_parts, fraction_parts + 6, image_.begin() + 0x050C);
}

int ImmediateHost::OnReadRegisters(SPModbus&, int start, int count) {
  read_pending_ = true;
  pending_start_ = start;
  pending_count_ = count;
  return 1;
}

int ImmediateHost::OnSendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool) {
  ++published_;
  return 1;
}

int ImmediateHost::poll_round(SPModbus& device) {
  read_pending_ = false;
  device.RefreshStatus();
  int responses = 0;
  while (read_pending_ && responses < kMostResponsesPerRound) {
    // Cleared before the payload is processed, because processing may request the next read and
    // set it again.
    read_pending_ = false;
    // Keeps the copy inside the image: a read of 32 from 0x05F0 gets at most 16 registers.
    const auto start = static_cast<std::size_t>(std::clamp<int>(pending_start_, 0, kImageSize));
    const auto count = std::min<std::size_t>({static_cast<std::size_t>(std::max(pending_count_, 0)),
                                              kImageSize - start, SPModbus::kRegisterBufferSize});
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(start), count, device.reg_buf_);
    device.process_payload(SPModbus::HOLDING_REGISTERS, static_cast<unsigned int>(count));
    ++responses;
  }
  return responses;
}

}  // namespace bench
