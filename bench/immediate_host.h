#pragma once

#include <array>
#include <cstdint>

#include "host/SMDController.h"
#include "host/SPModbus.h"

namespace bench {

// A host that answers every read at once from a fixed register image and
// otherwise does the least a controller can: it notes the pending read and
// counts the published records. What a round costs over it is the
// plug-in's own work plus the host library's dispatch.
class ImmediateHost : public SMDController {
 public:
  ImmediateHost();

  int OnReadRegisters(SPModbus& device, int start, int count) override;
  int OnSendSP(SMDVDevice& device, int record_type, const unsigned char* data, unsigned int length,
               bool delayed) override;

  // One poll round as a bus loop runs it: RefreshStatus, then the answer to
  // each read the device asks for. Returns the number of responses given.
  int poll_round(SPModbus& device);

  std::uint64_t published() const { return published_; }

 private:
  // A QV520 whose three values decode to 1500, 1500 and -1000.
  static constexpr std::size_t kImageSize = 0x0600;
  std::array<std::uint16_t, kImageSize> image_{};

  bool read_pending_ = false;
  int pending_start_ = 0;
  int pending_count_ = 0;
  std::uint64_t published_ = 0;
};

}  // namespace bench
