#pragma once

#include <cstdint>
#include <optional>

#include "sparkplug/sparkplug_namespace.h"

namespace smd::sparkplug {

// Where the next session's bdSeq is kept across restarts (the history
// database, later). A save must be durable when it returns: after a power
// cut the node must not reuse a bdSeq an NDEATH of the broker may still carry.
class BdSeqStore {
 public:
  virtual ~BdSeqStore() = default;
  // The bdSeq the next CONNECT uses; none before the first session ever.
  virtual std::optional<std::uint8_t> load_next() = 0;
  // Throws when the value cannot be kept.
  virtual void save_next(std::uint8_t next) = 0;
};

// For tests and for a node run without a history.
class InMemoryBdSeqStore : public BdSeqStore {
 public:
  std::optional<std::uint8_t> load_next() override { return next_; }
  void save_next(std::uint8_t next) override { next_ = next; }

 private:
  std::optional<std::uint8_t> next_;
};

// Hands out one bdSeq per CONNECT: the stored next value (0 the first
// time), after saving the one after it. A save that fails throws before a
// value is returned, so no CONNECT goes out with a bdSeq that a restart would
// hand out again.
std::uint8_t take_bd_seq_for_connect(BdSeqStore& store);

}  // namespace smd::sparkplug
