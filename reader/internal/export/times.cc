/*
 * Converts between text and milliseconds since the Unix epoch. ParseTime sends its text to the RFC
 * 3339 or the Unix-seconds parser, and both give nullopt unless the whole text fits. FormatTime
 * and CompactTime print such a value in UTC, while NameTime reads a file name as local time. No
 * state is kept between calls.
 */
#include "reader/internal/export/times.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace reader::exporter {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day falls at the end of its year: 1970-01-01 counts as
  // year 1969, day 306, and comes out as 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<int64_t> parseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t at = 19;
  int64_t ms = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int64_t scale = 100;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // The scale goes 100, 10, 1, then 0, so digits past the third are checked but add nothing:
      // .1239 gives 123 ms.
      ms += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC, subtracted below: 12:00+02:00 becomes 10:00 UTC.
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;  // a time without its offset says nothing exact
  }
  if (at != s.size()) return std::nullopt;
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((days * 86400 + h * 3600 + mi * 60 + sec) - offset) * 1000 + ms;
}

std::optional<int64_t> parseUnix(std::string_view s) {
  if (s.empty() || s.size() > 32) return std::nullopt;
  double v = 0;
  // The fixed format stops at an exponent, so 1e9 fails the end check; inf and nan do parse, hence
  // isfinite.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0 || v > 1e12) {
    return std::nullopt;
  }
  return static_cast<int64_t>(std::llround(v * 1000));
}

std::tm utc(int64_t ms) {
  // Rounds down, not toward zero: -1 ms belongs to second -1, and FormatTime's fraction then gives
  // .999.
  const time_t secs = static_cast<time_t>((ms >= 0 ? ms : ms - 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::optional<int64_t> ParseTime(std::string_view text) {
  if (text.find('-') != std::string_view::npos && text.size() >= 19) return parseRfc3339(text);
  return parseUnix(text);
}

std::string FormatTime(int64_t ms) {
  const std::tm tm = utc(ms);
  const int64_t frac = ((ms % 1000) + 1000) % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string CompactTime(int64_t ms) {
  const std::tm tm = utc(ms);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Hour, minute, second, day, month, year, with one character of any kind between them; what
// follows the year is ignored.
std::optional<int64_t> NameTime(std::string_view name) {
  int h, mi, s, d, mo, y;
  if (name.size() < 19 || !digits(name, 0, 2, h) || !digits(name, 3, 2, mi) ||
      !digits(name, 6, 2, s) || !digits(name, 9, 2, d) || !digits(name, 12, 2, mo) ||
      !digits(name, 15, 4, y)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime decide whether daylight saving applies on that date in the process's time zone.
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return int64_t{t} * 1000;
}

}  // namespace reader::exporter
