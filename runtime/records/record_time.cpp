/*
 * Converts between device stamps, clock readings and ISO 8601 text under the local zone's rules.
 * Wall-clock fields become a day count through days_from_civil, and read_local finds the instants
 * that the C library maps back to those fields. stamp_text and parse_time_text both build on it,
 * after is_date has accepted the fields; clock_text goes the other way, from an instant to local
 * fields.
 */
#include "records/record_time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace smd::records {
namespace {

struct Wall {
  int year, month, day, hour, minute, second;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must be 1 to 12 before the call.
int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// The month range is tested before days_in_month is reached, which keeps its table index in
// bounds. A leap second, :60, is refused.
bool is_date(const Wall& w) {
  return w.year >= 1 && w.year <= 9999 && w.month >= 1 && w.month <= 12 && w.day >= 1 &&
         w.day <= days_in_month(w.year, w.month) && w.hour >= 0 && w.hour < 24 && w.minute >= 0 &&
         w.minute < 60 && w.second >= 0 && w.second < 60;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  const int y = year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too, since plain division would round toward zero.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  // Days since 1 March: March counts as month 0, so 1 April gives (153 * 1 + 2) / 5 = 31.
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years hold 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the era is 4 and day_of_era is 135080, so 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

bool same_wall(const std::tm& tm, const Wall& w) {
  return tm.tm_year == w.year - 1900 && tm.tm_mon == w.month - 1 && tm.tm_mday == w.day &&
         tm.tm_hour == w.hour && tm.tm_min == w.minute && tm.tm_sec == w.second;
}

struct Instant {
  std::time_t time;
  long offset;  // seconds east of UTC
};

// What a local wall-clock time stands for: the instants (two in the hour
// that repeats when clocks go back, none in the one skipped when they go
// forward) and the offset in force before a skipped hour.
struct LocalReading {
  Instant first{}, second{};
  int count = 0;
  long offset_before_gap = 0;
};

// Tried with each offset in force within a day of the wall time. This uses
// localtime_r alone: mktime re-reads the zone on every call, which costs
// tens of microseconds when TZ is unset, and a record is timed every round.
LocalReading read_local(const Wall& w) {
  // The wall time taken as if it were UTC; subtracting a zone offset from it gives a candidate
  // instant.
  const std::int64_t as_utc =
      days_from_civil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
  long offsets[3];
  int distinct = 0;
  // Probing a day to either side finds the offsets before and after a nearby clock change, such as
  // 3600 and 7200 in spring.
  for (std::int64_t shift : {-86400, 0, 86400}) {
    const std::time_t probe = static_cast<std::time_t>(as_utc + shift);
    std::tm tm{};
    if (localtime_r(&probe, &tm) == nullptr) continue;
    bool seen = false;
    // Each offset is kept once; a duplicate would count the same instant twice and make an
    // ordinary time look repeated.
    for (int i = 0; i < distinct; ++i) seen = seen || offsets[i] == tm.tm_gmtoff;
    if (!seen) offsets[distinct++] = tm.tm_gmtoff;
  }
  LocalReading reading;
  for (int i = 0; i < distinct; ++i) {
    // Going forward raises the offset, so the smallest one found is the one in force before the
    // gap.
    if (i == 0 || offsets[i] < reading.offset_before_gap) reading.offset_before_gap = offsets[i];
    const std::time_t time = static_cast<std::time_t>(as_utc - offsets[i]);
    std::tm tm{};
    // A candidate counts only if it converts back to the same wall time and offset. If clocks jump
    // from 02:00 (+01:00) to 03:00 (+02:00), 02:30 turns into 03:30 with the first offset and
    // 01:30 with the second, so count stays 0.
    if (localtime_r(&time, &tm) == nullptr || !same_wall(tm, w) || tm.tm_gmtoff != offsets[i]) {
      continue;
    }
    if (reading.count == 2) continue;  // more than two changes in two days: keep the first two
    (reading.count == 0 ? reading.first : reading.second) = Instant{time, offsets[i]};
    ++reading.count;
  }
  // Callers rely on first being the earlier instant.
  if (reading.count == 2 && reading.second.time < reading.first.time) {
    std::swap(reading.first, reading.second);
  }
  return reading;
}

std::string digits(const Wall& w) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", w.year, w.month, w.day, w.hour,
                w.minute, w.second);
  return text;
}

std::string offset_text(long offset) {
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, so -12600 gives 210 minutes and "-03:30". Odd seconds
  // of an offset are dropped.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[32];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return text;
}

// The year is stored as two bytes: 234 and 7 give 234 + 7 * 256 = 2026.
Wall wall_of(const ttime& stamp) {
  return Wall{stamp.year_lo | (stamp.year_hi << 8),
              stamp.month,
              stamp.day,
              stamp.hour,
              stamp.minute,
              stamp.second};
}

// A strict reader of the text forms parse_time_text accepts.
class TimeReader {
 public:
  // Only a reference is kept, so the text must outlive the reader.
  explicit TimeReader(const std::string& text) : text_(text) {}

  // Needs exactly `width` digits. On failure the position stays put, but value may already hold
  // part of the number.
  bool number(int width, int& value) {
    if (at_ + width > text_.size()) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at_ += width;
    return true;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take_any(const char* options) {
    for (const char* c = options; *c != '\0'; ++c) {
      if (take(*c)) return true;
    }
    return false;
  }
  // Digits after the decimal point, as milliseconds (finer digits dropped).
  bool fraction(int& ms) {
    // The scale goes 100, 10, 1, then 0, so "5" gives 500 and "1234" gives 123 while its last
    // digit is still consumed.
    const std::size_t start = at_;
    ms = 0;
    int scale = 100;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      ms += (text_[at_] - '0') * scale;
      scale /= 10;
      ++at_;
    }
    return at_ > start;
  }
  bool done() const { return at_ == text_.size(); }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string stamp_digits(const ttime& stamp) { return digits(wall_of(stamp)); }

std::string stamp_text(const ttime& stamp, std::optional<SystemClock::time_point> near) {
  const Wall wall = wall_of(stamp);
  // Must come before read_local, whose calendar arithmetic expects a real date.
  if (!is_date(wall)) return digits(wall);
  const LocalReading reading = read_local(wall);
  long offset = reading.offset_before_gap;
  if (reading.count == 1) offset = reading.first.offset;
  if (reading.count == 2) {
    offset = reading.first.offset;
    if (near) {
      const std::time_t t = SystemClock::to_time_t(*near);
      const auto distance = [t](std::time_t x) { return x > t ? x - t : t - x; };
      // The strict comparison keeps the first instant on a tie. If 02:30 stands for 00:30 or 01:30
      // UTC and the record arrived at 01:31 UTC, the second one's offset is used.
      if (distance(reading.second.time) < distance(reading.first.time)) {
        offset = reading.second.offset;
      }
    }
  }
  return digits(wall) + offset_text(offset);
}

std::string clock_text(SystemClock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = since_epoch / 1000;
  std::int64_t ms = since_epoch % 1000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1 ms becomes
  // second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "0000-00-00T00:00:00.000";
  const Wall wall{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
  return digits(wall) + fraction + offset_text(tm.tm_gmtoff);
}

std::optional<std::int64_t> parse_time_text(const std::string& text, std::string* why) {
  const auto refuse = [&](const std::string& reason) -> std::optional<std::int64_t> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  const std::string form =
      "expected an ISO 8601 time such as 2026-12-18, 2026-12-18T16:00:58 or "
      "2026-12-18T16:00:58+01:00";
  TimeReader in(text);
  Wall wall{0, 0, 0, 0, 0, 0};
  int ms = 0;
  if (!in.number(4, wall.year) || !in.take('-') || !in.number(2, wall.month) || !in.take('-') ||
      !in.number(2, wall.day)) {
    return refuse(form);
  }
  // Unset means local time, which is different from an offset of zero, given by "Z".
  std::optional<long> offset;
  if (!in.done()) {
    // Once anything follows the date, both hour and minute are required, so "2026-12-18T16" is
    // refused.
    if (!in.take_any("Tt ") || !in.number(2, wall.hour) || !in.take(':') ||
        !in.number(2, wall.minute)) {
      return refuse(form);
    }
    if (in.take(':')) {
      if (!in.number(2, wall.second)) return refuse(form);
      if (in.take_any(".,") && !in.fraction(ms)) return refuse(form);
    }
    if (in.take_any("Zz")) {
      offset = 0;
    } else if (!in.done()) {
      const bool west = in.take('-');
      if (!west && !in.take('+')) return refuse(form);
      int hours = 0, minutes = 0;
      if (!in.number(2, hours)) return refuse(form);
      if (!in.done()) {
        // The result is ignored because the colon is optional. "+01" passes as well, with minutes
        // left at 0.
        in.take(':');
        if (!in.number(2, minutes)) return refuse(form);
      }
      if (hours > 23 || minutes > 59) return refuse("the UTC offset is out of range; " + form);
      offset = (west ? -1L : 1L) * (hours * 3600L + minutes * 60L);
    }
    if (!in.done()) return refuse(form);
  }
  // Checked after the form, so the reason can tell a malformed text from an impossible date. A
  // bare date has zero time fields and means midnight.
  if (!is_date(wall)) return refuse("no such date or time of day; " + form);

  std::int64_t seconds = 0;
  if (offset) {
    // Local time is ahead of UTC by the offset, so 16:00:58+01:00 is 15:00:58 UTC.
    seconds = days_from_civil(wall.year, wall.month, wall.day) * 86400 + wall.hour * 3600 +
              wall.minute * 60 + wall.second - *offset;
  } else {
    const LocalReading reading = read_local(wall);
    if (reading.count > 0) {
      // In a repeated hour the earlier instant is taken, as there is no reception time to choose
      // by.
      seconds = reading.first.time;
    } else {
      // In the hour clocks skip: the wall time read with the offset before the change.
      seconds = days_from_civil(wall.year, wall.month, wall.day) * 86400 + wall.hour * 3600 +
                wall.minute * 60 + wall.second - reading.offset_before_gap;
    }
  }
  return seconds * 1000 + ms;
}

}  // namespace smd::records
