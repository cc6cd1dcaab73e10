#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

// TZ set for the life of the object, and put back after. The zones are POSIX
// rule strings ("CET-1CEST,M3.5.0,M10.5.0/3"), which need no zone files.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Central European time with its summer time, as the tz database has it
// since 1996: forward at 01:00 UTC on the last Sunday of March, back at
// 01:00 UTC on the last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
