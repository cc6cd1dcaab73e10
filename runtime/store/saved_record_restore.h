#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records/record_format.h"
#include "store/history_store.h"
#include "store/store_namespace.h"

// Which saved row a device may take back from the history: the newest one
// of a type the format table knows, of its type's length and carrying the
// device's own data id, so a damaged or misplaced row never reaches the
// plug-in.
namespace smd::store {

// Why `row` cannot be handed back to device `data_id` as a `format` record:
// a length not its type's, or another device's data id in its bytes; empty
// when it can.
std::string unrestorable(const StoredRecord& row, const RecordFormat& format,
                         std::uint32_t data_id);

// "seq 12", or "row 7" for a row saved without a seq: how messages name it.
std::string row_name(const StoredRecord& row);

struct SavedRecord {
  StoredRecord row;
  const RecordFormat* format = nullptr;  // the table's entry of its type
};

// The device's newest saved record that it can take back, with its format;
// a newer row that it cannot is passed over (and said, when
// `say_passed_over`). None when it has no such row.
std::optional<SavedRecord> newest_known_record(const HistoryStore& history, std::uint32_t data_id,
                                               bool say_passed_over = true);

// The analog readings of that record, by signal name; none when the device
// has no such row.
std::map<std::string, float> last_saved_readings(const HistoryStore& history,
                                                 std::uint32_t data_id);

}  // namespace smd::store
