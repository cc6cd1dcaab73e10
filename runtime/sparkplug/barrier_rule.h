#pragma once

#include <chrono>
#include <cstdint>

#include "sparkplug/sparkplug_namespace.h"

// When the rows written since the last barrier go under one, once a pass
// over the devices sent what it could: at once when nothing more may go
// now (none waits, or the window is full), so a quiet node's last DDATA
// are confirmed without delay; but while the pace holds rows back, only
// once the first DDATA under it is `paced_every` old, so a slow pace does
// not send a barrier, and get a PUBACK, for every DDATA. (A barrier also
// goes after its most DDATA; the loop puts that one as it writes them.)
// The time is an argument; the rule never reads a clock.
namespace smd::sparkplug {

struct OpenBarrier {
  bool covers_rows = false;  // rows were written (or skipped) since the last one
  std::uint64_t records = 0;
  std::chrono::steady_clock::time_point opened_at{};  // its first DDATA
};

inline constexpr std::chrono::milliseconds kPacedBarrierEvery{1000};

bool barrier_due(const OpenBarrier& open, bool pace_holds,
                 std::chrono::steady_clock::time_point now);

}  // namespace smd::sparkplug
