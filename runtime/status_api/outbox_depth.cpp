/*
 * Adds up, per stream, how far the newest known seq is ahead of the acknowledged one.
 */
#include "status_api/outbox_depth.h"

#include <algorithm>
#include <map>

#include "publish/publish_loop.h"
#include "store/history_store.h"

namespace smd::status_api {

std::int64_t outbox_depth(const PublishStats& stats, const HistoryStore* history) {
  if (history == nullptr) return stats.unsent;
  const std::map<std::uint32_t, std::int64_t> saved = history->newest_saved_seqs();
  std::int64_t depth = 0;
  for (const StreamProgress& stream : stats.streams) {
    std::int64_t newest = stream.newest;
    const auto found = saved.find(stream.data_id);
    if (found != saved.end()) newest = std::max(newest, found->second);
    // Newest 120 with 100 acknowledged adds 20; an acknowledgement ahead of the newest adds 0
    // instead of lowering the other streams' share.
    depth += std::max<std::int64_t>(0, newest - stream.acked);
  }
  return depth;
}

}  // namespace smd::status_api
