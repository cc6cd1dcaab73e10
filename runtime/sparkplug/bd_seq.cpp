/*
 * Steps the stored bdSeq; the cast wraps 255 round to 0.
 */
#include "sparkplug/bd_seq.h"

namespace smd::sparkplug {

std::uint8_t take_bd_seq_for_connect(BdSeqStore& store) {
  const std::uint8_t current = store.load_next().value_or(0);
  store.save_next(static_cast<std::uint8_t>(current + 1));
  return current;
}

}  // namespace smd::sparkplug
