/*
 * Finds the newest saved row a device can take back and decodes its analog values.
 * newest_known_record walks the device's rows of each known format in turn, has unrestorable judge
 * them and keeps the acceptable row with the highest row id. last_saved_readings then reads that
 * row through the format found with it.
 */
#include "store/saved_record_restore.h"

#include "base/little_endian.h"
#include "base/log.h"
#include "records/published_record.h"

namespace smd::store {

std::string unrestorable(const StoredRecord& row, const RecordFormat& format,
                         std::uint32_t data_id) {
  // The length goes first: the id read below takes four bytes at the format's offset and would run
  // past the end of a shorter record.
  if (row.record.size() != format.length) {
    return std::to_string(row.record.size()) + " bytes where a " + format.name + " record has " +
           std::to_string(format.length);
  }
  // Within the record: the table keeps the data id's four bytes inside the
  // type's length.
  const std::uint32_t embedded = read_le32(row.record.data() + format.data_id_offset);
  if (embedded != data_id) return "its bytes carry data id " + std::to_string(embedded);
  return "";
}

std::string row_name(const StoredRecord& row) {
  return row.seq ? "seq " + std::to_string(*row.seq) : "row " + std::to_string(row.row_id);
}

std::optional<SavedRecord> newest_known_record(const HistoryStore& history, std::uint32_t data_id,
                                               bool say_passed_over) {
  std::optional<SavedRecord> newest;
  for (const RecordFormat& format : record_formats()) {
    // Row ids are compared across types. With a usable row 90 already found, this type's walk
    // stops at a row 85 without judging it, while a usable row 95 takes its place.
    history.visit_newest(data_id, format.type, [&](const StoredRecord& row) {
      // A row older than the newest usable one of another type: done.
      if (newest && row.row_id < newest->row.row_id) return false;
      const std::string why = unrestorable(row, format, data_id);
      if (why.empty()) {
        newest = SavedRecord{row, &format};
        return false;
      }
      if (say_passed_over) {
        log(LogLevel::warn, "device " + std::to_string(data_id) + ": saved record " +
                                row_name(row) + " in " + history.path() + " is not restored (" +
                                why + "); an older one is tried");
      }
      return true;
    });
  }
  return newest;
}

std::map<std::string, float> last_saved_readings(const HistoryStore& history,
                                                 std::uint32_t data_id) {
  std::map<std::string, float> readings;
  const std::optional<SavedRecord> newest = newest_known_record(history, data_id, false);
  if (!newest) return readings;
  const auto* data = reinterpret_cast<const unsigned char*>(newest->row.record.data());
  for (const std::string& signal : newest->format->analog_signals) {
    // A signal that yields no value is left out of the map, so a missing key means no reading, not
    // zero.
    if (std::optional<double> value = read_field(*newest->format, data, signal)) {
      readings[signal] = static_cast<float>(*value);
    }
  }
  return readings;
}

}  // namespace smd::store
