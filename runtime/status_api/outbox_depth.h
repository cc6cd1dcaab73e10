#pragma once

#include <cstdint>

#include "status_api/status_api_namespace.h"

namespace smd::store {
class HistoryStore;
}  // namespace smd::store

namespace smd::publish {
struct PublishStats;
}  // namespace smd::publish

namespace smd::status_api {

// Saved records not yet acknowledged by the broker, as of now: each
// device's newest seq from the history's latest commit, less what the
// broker had acknowledged at the publisher's latest pass, so saves since
// the publisher last polled the history count at once and neither the bus
// threads nor the publisher do anything for it. A device not saved since
// the start keeps the publisher's view (its backlog of an earlier run).
// Without `history`, the publisher's own count.
std::int64_t outbox_depth(const PublishStats& stats, const HistoryStore* history);

}  // namespace smd::status_api
