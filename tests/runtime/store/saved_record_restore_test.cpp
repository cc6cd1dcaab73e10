// Which saved row a device takes back from the history (--restore, and the
// alarms a device takes up): the newest one of a known type that is whole
// and carries the device's own data id, whatever newer rows lie above it.
#include "store/saved_record_restore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv520/qv520_record_layout.h"
#include "records/record_format.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace {

using smd::records::record_formats;
using smd::store::HistoryStore;
using smd::store::StoredRecord;
using smd_test::record_bytes;

// All four bytes differ and the top bit is set: a read in the wrong byte
// order or through a sign-extended char gives another number.
constexpr std::uint32_t kDevice = 0x80A1B2C3;
constexpr std::uint32_t kOtherDevice = 9;
constexpr int kUnknownType = 4242;

std::string bytes_text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

StoredRecord row_of(const std::vector<unsigned char>& bytes) {
  StoredRecord row;
  row.data_id = kDevice;
  row.record_type = kQV520RecordType;
  row.record = bytes_text(bytes);
  return row;
}

TEST(SavedRecordRestore, TellsWhyARowCannotGoBackToItsDevice) {
  const smd::records::RecordFormat& format = record_formats().front();
  std::vector<unsigned char> short_record = record_bytes(kDevice, 1);
  short_record.pop_back();
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::uint32_t device;
    std::string why;
  };
  const Case cases[] = {
      {"its own whole record", record_bytes(kDevice, 1), kDevice, ""},
      {"a byte short", short_record, kDevice,
       std::to_string(qv520::kRecordLength - 1) + " bytes where a qv520 record has " +
           std::to_string(qv520::kRecordLength)},
      {"another device's", record_bytes(kOtherDevice, 1), kDevice, "its bytes carry data id 9"},
      {"its id in the other byte order", record_bytes(kDevice, 1), 0xC3B2A180,
       "its bytes carry data id 2158080707"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smd::store::unrestorable(row_of(c.bytes), format, c.device), c.why) << c.what;
  }
}

TEST(SavedRecordRestore, NamesARowByItsSeqOrElseItsRowId) {
  StoredRecord row;
  row.row_id = 7;
  EXPECT_EQ(smd::store::row_name(row), "row 7");
  row.seq = 12;
  EXPECT_EQ(smd::store::row_name(row), "seq 12");
}

// Each history's rows oldest first; the device takes back the row whose
// counter is `taken`, or none.
TEST(SavedRecordRestore, TakesTheNewestUsableRowPassingOverNewerOnesItCannot) {
  struct Row {
    std::uint32_t saved_as;
    std::vector<unsigned char> bytes;
    int type = kQV520RecordType;
  };
  std::vector<unsigned char> truncated = record_bytes(kDevice, 2);
  truncated.resize(40);
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::optional<std::uint16_t> taken;
  };
  const Case cases[] = {
      {"no rows", {}, std::nullopt},
      {"the newest of two",
       {{kDevice, record_bytes(kDevice, 1)}, {kDevice, record_bytes(kDevice, 2)}},
       2},
      {"a newer row cut short", {{kDevice, record_bytes(kDevice, 1)}, {kDevice, truncated}}, 1},
      {"a newer row with another device's bytes",
       {{kDevice, record_bytes(kDevice, 1)}, {kDevice, record_bytes(kOtherDevice, 2)}},
       1},
      {"another device's newer row",
       {{kDevice, record_bytes(kDevice, 1)}, {kOtherDevice, record_bytes(kOtherDevice, 2)}},
       1},
      {"a newer row of a type the table does not know",
       {{kDevice, record_bytes(kDevice, 1)}, {kDevice, record_bytes(kDevice, 2), kUnknownType}},
       1},
      {"only unusable rows",
       {{kDevice, truncated}, {kDevice, record_bytes(kOtherDevice, 3)}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder("smd-restore");
    const std::shared_ptr<HistoryStore> history = HistoryStore::open(folder.file("history.db"));
    for (const Row& row : c.rows) {
      ASSERT_TRUE(history->save(row.saved_as, row.type, smd_test::kSavedTime, row.bytes.data(),
                                row.bytes.size()));
    }

    const auto newest = smd::store::newest_known_record(*history, kDevice, false);
    const auto readings = smd::store::last_saved_readings(*history, kDevice);
    if (!c.taken) {
      EXPECT_FALSE(newest) << smd::store::row_name(newest->row);
      EXPECT_TRUE(readings.empty());
      continue;
    }
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->row.record, bytes_text(record_bytes(kDevice, *c.taken)));
    EXPECT_EQ(newest->format, &record_formats().front());
    // record_bytes() carries val_0500 = 1500 and zero in the other signals.
    const std::map<std::string, float> expected = {
        {qv520::kVal0500Name, 1500.0F}, {qv520::kVal0502Name, 0.0F}, {qv520::kVal0504Name, 0.0F}};
    EXPECT_EQ(readings, expected);
  }
}

}  // namespace
