#pragma once

#include <cstdint>

#include "sparkplug/sparkplug_namespace.h"

namespace smd::sparkplug {

// The seq of an edge node's messages: 0 on the NBIRTH, then one more on each
// message the node publishes, wrapping from 255 to 0. The NDEATH carries
// none and takes none.
class SequenceCounter {
 public:
  // The seq of a new NBIRTH: always 0; the next message gets 1.
  std::uint8_t start_birth() {
    next_ = 1;
    return 0;
  }
  // The seq of the next message after the NBIRTH.
  std::uint8_t take() { return next_++; }  // uint8_t wraps 255 -> 0

 private:
  std::uint8_t next_ = 0;
};

}  // namespace smd::sparkplug
