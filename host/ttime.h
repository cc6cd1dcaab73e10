#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include "host_api.h"

// The host's 7-byte time stamp, carried unconverted inside device records.
// Layout: year as a little-endian 16-bit number, then month (1-12), day
// (1-31), hour, minute and second. A time that is not a date is all zero.
#pragma pack(push, 1)
struct ttime {
  unsigned char year_lo;
  unsigned char year_hi;
  unsigned char month;
  unsigned char day;
  unsigned char hour;
  unsigned char minute;
  unsigned char second;
};
#pragma pack(pop)

static_assert(sizeof(ttime) == 7, "ttime is a 7-byte wire format");

SMD_HOST_API ttime get_ttime(boost::posix_time::ptime time);
