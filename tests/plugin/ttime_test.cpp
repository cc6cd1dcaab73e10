// The host's 7-byte stamp, byte for byte: records carry it unconverted, so
// its layout is part of every published and saved record.
#include "host/ttime.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>

namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

std::array<unsigned char, 7> bytes_of(const ttime& stamp) {
  std::array<unsigned char, 7> bytes{};
  std::memcpy(bytes.data(), &stamp, bytes.size());
  return bytes;
}

struct StampCase {
  ptime time;
  std::array<unsigned char, 7> bytes;  // year lo, year hi, month, day, hour, minute, second
};

TEST(GetTtime, LaysOutYearLittleEndianThenMonthDayHourMinuteSecond) {
  const StampCase cases[] = {
      {ptime(date(2026, 12, 18), hours(9) + minutes(45) + seconds(7)),
       {0xEA, 0x07, 12, 18, 9, 45, 7}},
      {ptime(date(2000, 1, 1), hours(0)), {0xD0, 0x07, 1, 1, 0, 0, 0}},
      {ptime(date(1999, 12, 31), hours(23) + minutes(59) + seconds(59)),
       {0xCF, 0x07, 12, 31, 23, 59, 59}},
      {ptime(date(2024, 2, 29), hours(12) + minutes(30)), {0xE8, 0x07, 2, 29, 12, 30, 0}},
      {ptime(date(9999, 12, 31), hours(1)), {0x0F, 0x27, 12, 31, 1, 0, 0}},
  };
  for (const StampCase& c : cases) {
    EXPECT_EQ(bytes_of(get_ttime(c.time)), c.bytes) << c.time;
  }
}

TEST(GetTtime, TimeThatIsNotADateGivesZeroBytes) {
  const std::array<unsigned char, 7> zero{};
  EXPECT_EQ(bytes_of(get_ttime(ptime())), zero);
  EXPECT_EQ(bytes_of(get_ttime(ptime(boost::posix_time::pos_infin))), zero);
  EXPECT_EQ(bytes_of(get_ttime(ptime(boost::posix_time::neg_infin))), zero);
}

}  // namespace
