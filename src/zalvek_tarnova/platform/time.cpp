/*
 * Converts between microsecond time points and ISO-style text. Formatting splits the count into
 * whole seconds and a microsecond rest, breaks the seconds down as local or UTC time, then prints
 * the fields. Parsing goes the other way and yields an instant whether or not the text names an
 * offset, so text with an offset comes out in local time once format_local_iso prints it.
 */
#include "zalvek_tarnova/platform/time.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {

TimePoint now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

namespace {

// Rounds seconds towards the past, because integer division rounds towards zero: a count of -1
// first gives secs 0 and micros -1, which the correction turns into secs -1 and micros 999999. The
// fraction printed later needs micros within 0 to 999999.
void split(TimePoint t, std::time_t& secs, long& micros) {
  auto us = t.time_since_epoch().count();
  secs = static_cast<std::time_t>(us / 1000000);
  micros = static_cast<long>(us % 1000000);
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
}

std::string format_tm(const std::tm& tm, long micros, char sep) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06ld", micros);
  return std::string(buf, n);
}

}  // namespace

std::string format_local_iso(TimePoint t) {
  std::time_t secs;
  long micros;
  split(t, secs, micros);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format_tm(tm, micros, 'T');
}

std::string format_utc_iso(TimePoint t) {
  std::time_t secs;
  long micros;
  split(t, secs, micros);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format_tm(tm, micros, 'T') + "+00:00";
}

std::string format_log_time(TimePoint t) {
  std::time_t secs;
  long micros;
  split(t, secs, micros);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // A zero for micros makes format_tm leave the fraction out.
  return format_tm(tm, 0, ' ');
}

TimePoint parse_local_iso(std::string_view s) {
  auto bad = [&]() -> ValueError { return ValueError("Invalid isoformat string: '" + std::string(s) + "'"); };
  std::size_t i = 0;
  // Takes exactly this many digits and no sign, so the range check further down needs no lower
  // bound for hours, minutes and seconds.
  auto num = [&](int digits) {
    if (i + digits > s.size()) throw bad();
    int v = 0;
    for (int k = 0; k < digits; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') throw bad();
      v = v * 10 + (c - '0');
    }
    i += digits;
    return v;
  };
  auto expect = [&](char c) {
    if (i >= s.size() || s[i] != c) throw bad();
    ++i;
  };
  std::tm tm{};
  tm.tm_year = num(4) - 1900;
  expect('-');
  tm.tm_mon = num(2) - 1;
  expect('-');
  tm.tm_mday = num(2);
  long micros = 0;
  bool has_offset = false;
  long offset_seconds = 0;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != ' ') throw bad();
    ++i;
    tm.tm_hour = num(2);
    expect(':');
    tm.tm_min = num(2);
    if (i < s.size() && s[i] == ':') {
      ++i;
      tm.tm_sec = num(2);
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        int digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          // ".25" gives 25 after two digits, and the padding loop multiplies it four times to
          // 250000. Digits after the sixth are consumed but dropped, not rounded.
          if (digits < 6) micros = micros * 10 + (s[i] - '0');
          ++digits;
          ++i;
        }
        if (digits == 0) throw bad();
        for (int k = digits; k < 6; ++k) micros *= 10;
      }
    }
    if (i < s.size()) {
      has_offset = true;
      if (s[i] == 'Z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int hh = num(2);
        if (i < s.size() && s[i] == ':') ++i;
        int mm = num(2);
        offset_seconds = sign * (hh * 3600L + mm * 60L);
      } else {
        throw bad();
      }
    }
  }
  if (i != s.size()) throw bad();
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    throw bad();
  std::time_t secs;
  if (has_offset) {
    // The fields are read as UTC first, then the offset is taken off: 12:00+02:00 becomes 12:00
    // UTC minus 7200 seconds, which is 10:00 UTC.
    secs = timegm(&tm) - offset_seconds;
  } else {
    // Lets mktime work out whether daylight saving applies; the zero left by the initializer would
    // declare standard time.
    tm.tm_isdst = -1;
    secs = std::mktime(&tm);
  }
  return TimePoint(std::chrono::microseconds(static_cast<long long>(secs) * 1000000 + micros));
}

}  // namespace tarnova
