#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "publish/publish_namespace.h"

// A backlog that grows while the broker is there means the link carries
// less than the devices produce. The watch is given the backlog once a
// period and says when it grew from the look before: by how much, and how
// fast the broker acknowledged meanwhile. A backlog within two windows is
// what is in flight and about to go, not a growing one.
namespace smd::publish {

struct BacklogGrowth {
  std::int64_t unsent = 0;
  std::int64_t grown_by = 0;
  long long acknowledged_per_s = 0;
};

class BacklogWatch {
 public:
  explicit BacklogWatch(std::chrono::milliseconds period) : period_(period) {}

  // One look, a period after the last: `unsent` records wait, `acknowledged`
  // in all so far, the broker `up`, `window` records may be in flight.
  std::optional<BacklogGrowth> look(std::int64_t unsent, std::uint64_t acknowledged, bool up,
                                    std::size_t window);

 private:
  const std::chrono::milliseconds period_;
  std::optional<std::int64_t> unsent_before_;
  std::uint64_t acknowledged_before_ = 0;
};

// The report of a growth, as both publishers say it: `where` the broker,
// `window` records may be in flight, `pace` records/s at most by
// `pace_setting` (0: none).
std::string backlog_growth_line(const std::string& where, const BacklogGrowth& growth,
                                std::chrono::milliseconds period, std::size_t window,
                                std::uint32_t pace, const std::string& pace_setting);

}  // namespace smd::publish
