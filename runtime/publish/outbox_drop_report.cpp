/*
 * Gathers skipped seq ranges per device and cause into one warning line each time the rate limiter
 * allows it.
 */
#include "publish/outbox_drop_report.h"

namespace smd::publish {

void OutboxDropReport::dropped(std::uint32_t data_id, const std::string& cause, std::int64_t first,
                               std::int64_t last) {
  Entry& e = entries_.try_emplace({data_id, cause}, repeat_).first->second;
  // A zero count starts a new range. Drops of 5..7 and then 10 report 4 records as seq 5..10, so
  // the range may span seqs not counted.
  if (e.count == 0) e.first = first;
  e.count += last - first + 1;
  e.last = last;
  if (e.report.occurred(cause).report) add_line(data_id, cause, e);
}

void OutboxDropReport::flush() {
  for (auto& [key, e] : entries_) {
    if (e.count > 0) add_line(key.first, key.second, e);
  }
}

void OutboxDropReport::add_line(std::uint32_t data_id, const std::string& cause, Entry& e) {
  lines_.push_back("mqtt outbox: device " + std::to_string(data_id) + ": " +
                   std::to_string(e.count) + " unsent records dropped (seq " +
                   std::to_string(e.first) + ".." + std::to_string(e.last) + "): " + cause +
                   "; they stay in the history database, consumers see the gap in seq");
  // The entry itself stays, so its rate limiter remembers the last report.
  e.count = 0;
}

}  // namespace smd::publish
