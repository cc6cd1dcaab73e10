#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store_namespace.h"

// Each device's rows summed up per minute of their own time (the device's
// clock), in the table minute_summary: how many rows, and per analog signal
// how many readings with their least, greatest and sum. A chart over a day
// or a week reads one entry per minute of the one device instead of every
// device's rows of the span. The table is keyed minute first, so the
// entries a commit adds or changes sit side by side at its end, as the
// instant's index does: a few pages per commit, however many devices.
// A trigger on records keeps it, so every insert, whoever makes it, is
// summed up in its own transaction, and a power cut leaves both alike.
namespace smd::store {

// The minute of an instant in milliseconds since 1970 UTC, rounded down
// (also before 1970).
std::int64_t minute_of_ms(std::int64_t time_ms);
inline constexpr std::int64_t kMinuteMs = 60000;

// The signals summed up, in their columns' order: every analog signal of
// every record format.
const std::vector<std::string>& summary_signals();

// The table, the trigger that fills it, and the one pass over the rows that
// fills it for a file that had rows before it.
std::string minute_summary_schema_sql();
std::string minute_summary_from_rows_sql();

// Deletes the minutes wholly before the oldest row's: run in the
// transaction that deleted rows. The minute of the oldest row keeps its
// entry, with the deleted rows of it still counted.
std::string minute_summary_trim_sql();

// One device's entries from minute ?2 to minute ?3 (inclusive), ?1 the
// device, oldest first: a lookup per minute, never another device's entry.
// Columns: minute, rows, then count, min, max, sum per summary_signals().
std::string minute_summary_read_sql();

}  // namespace smd::store
