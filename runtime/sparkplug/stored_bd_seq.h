#pragma once

#include "sparkplug/bd_seq.h"
#include "sparkplug/sparkplug_namespace.h"
#include "store/sparkplug_store.h"

namespace smd::sparkplug {

// The bdSeq kept in the history database (sparkplug_node), synced on save.
class StoredBdSeq : public BdSeqStore {
 public:
  explicit StoredBdSeq(SparkplugStore& store) : store_(store) {}
  std::optional<std::uint8_t> load_next() override { return store_.next_bd_seq(); }
  void save_next(std::uint8_t next) override { store_.save_next_bd_seq(next); }

 private:
  SparkplugStore& store_;
};

}  // namespace smd::sparkplug
