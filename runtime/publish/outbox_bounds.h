#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "publish/publish_namespace.h"
#include "store/outbox.h"

// The outbox's bounds on one device's unsent rows: no more than
// `max_records` wait, and none older than the age cutoff. Rows are saved in
// seq order, so the rows a bound drops are the first ones: each bound is a
// floor, everything at or below it counts as done, unsent. The rows come
// from a reader the caller gives (the history, or a table in a test); the
// bounds never read a clock, the cutoff is an argument.
namespace smd::publish {

struct OutboxLimits {
  std::int64_t max_records = 0;
  std::chrono::hours max_age{0};
};

struct OutboxFloors {
  std::int64_t by_count = 0;  // too many wait at or below it
  std::int64_t by_age = 0;    // too old at or below it; never below by_count
  // The oldest row the bounds keep, when one was found: its seq and when
  // it was saved (0 for none).
  std::int64_t oldest_kept_seq = 0;
  std::int64_t oldest_kept_saved_at = 0;
};

// Up to `limit` rows above seq `after`, in seq order, without their bytes.
using OutboxRowsAfter = std::function<std::vector<OutboxRow>(std::int64_t after, int limit)>;

// The floors for a device acknowledged up to `acked` whose newest row is
// `newest`; rows saved before `cutoff` (Unix seconds) are too old. Reads
// `batch` rows at a time, the oldest unsent one alone first: it is young
// in all but an outage.
OutboxFloors outbox_floors(const OutboxLimits& limits, std::int64_t acked, std::int64_t newest,
                           std::int64_t cutoff, int batch, const OutboxRowsAfter& rows_after);

}  // namespace smd::publish
