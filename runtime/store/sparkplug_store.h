#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_db.h"
#include "store/store_namespace.h"

// The Sparkplug edge node's state in the history database, on a connection
// of its own: the bdSeq of its next session (sparkplug_node) and how far
// each device's rows are known to have reached the broker
// (sparkplug_progress). StoreError naming the file.
namespace smd::store {

class SparkplugStore {
 public:
  // The file must be at the current layout (HistoryStore::open made it so).
  static std::unique_ptr<SparkplugStore> open(const std::string& path);
  ~SparkplugStore();
  SparkplugStore(const SparkplugStore&) = delete;
  SparkplugStore& operator=(const SparkplugStore&) = delete;

  // None before the node's first session on this file.
  std::optional<std::uint8_t> next_bd_seq();
  // On disk when it returns (a full sync): a power cut after a CONNECT must
  // not hand the same bdSeq to the next one.
  void save_next_bd_seq(std::uint8_t next);

  // 0 when nothing of the device reached the broker yet.
  std::int64_t acked(std::uint32_t data_id);
  // Raises each device's seq (never lowers it), in one transaction.
  void save_progress(const std::vector<std::pair<std::uint32_t, std::int64_t>>& acked);

  const std::string& path() const { return path_; }

 private:
  SparkplugStore(std::string path, SqliteDb db);

  std::string path_;
  SqliteDb db_;
  SqliteQuery read_bd_seq_;
  SqliteQuery write_bd_seq_;
  SqliteQuery read_acked_;
  SqliteQuery write_acked_;
};

}  // namespace smd::store
