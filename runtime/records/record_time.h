#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "host/ttime.h"
#include "records/records_namespace.h"

// Time texts of the JSON lines and the history: ISO 8601 local time with the
// UTC offset in force at that time, read from the tz database the C library
// uses (TZ, else /etc/localtime), as it was when first used: a zone changed
// while the process runs is taken up after tzset().
namespace smd::records {

using SystemClock = std::chrono::system_clock;

// The stamp's digits unchanged, then the offset: "2026-12-18T16:00:58+01:00".
// A stamp is local wall-clock time; in the hour that repeats when clocks go
// back, it is read as the instant nearer `near` (the time it was received),
// or as the first of the two without one. A stamp in the hour skipped when
// clocks go forward keeps its digits, with the offset in force before the
// change. A stamp that is not a date (all zero, month 13 ...) gives its
// digits without an offset: "0000-00-00T00:00:00".
std::string stamp_text(const ttime& stamp, std::optional<SystemClock::time_point> near = {});

// The stamp's digits alone: "2026-12-18T16:00:58".
std::string stamp_digits(const ttime& stamp);

// A clock reading in local time with milliseconds: "2026-12-18T16:00:58.123+01:00".
std::string clock_text(SystemClock::time_point time);

// Milliseconds since 1970-01-01 UTC of an ISO 8601 time: a date
// "2026-12-18", optionally then 'T' (or a space) and "16:00", "16:00:58" or
// "16:00:58.123", optionally then "Z", "+01:00" or "+0100". Without an offset
// the time is local time. nullopt, with the reason in `why`, when the text is
// not such a time or names a date or time of day that does not exist.
std::optional<std::int64_t> parse_time_text(const std::string& text, std::string* why = nullptr);

}  // namespace smd::records
