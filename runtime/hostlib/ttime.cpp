/*
 * Splits a Boost timestamp into the byte-sized fields of a ttime, dropping fractions of a second
 * and converting no time zone.
 */
#include "host/ttime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

ttime get_ttime(boost::posix_time::ptime time) {
  ttime stamp{};
  // Special values such as not_a_date_time have no calendar fields to read, so they give an
  // all-zero stamp.
  if (time.is_special()) return stamp;
  const boost::gregorian::date date = time.date();
  const boost::posix_time::time_duration clock = time.time_of_day();
  const unsigned year = static_cast<unsigned>(date.year());
  // The year needs two bytes: 2025 is 0x07E9, so year_lo is 0xE9 and year_hi is 0x07.
  stamp.year_lo = static_cast<unsigned char>(year & 0xFFu);
  stamp.year_hi = static_cast<unsigned char>(year >> 8);
  stamp.month = static_cast<unsigned char>(date.month().as_number());
  stamp.day = static_cast<unsigned char>(date.day().as_number());
  stamp.hour = static_cast<unsigned char>(clock.hours());
  stamp.minute = static_cast<unsigned char>(clock.minutes());
  stamp.second = static_cast<unsigned char>(clock.seconds());
  return stamp;
}
