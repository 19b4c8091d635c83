/*
 * Reads the local date and start time from fixed positions in a stream name, and keeps a tally per
 * day in a map keyed by "YYYY-MM-DD", where text order is date order. DayOf and StartOf share one
 * layout check, so a name without that layout gives an empty day and no start time. A day enters
 * the book with its first Add and leaves it, flags included, when Remove takes its last stream.
 */
#include "camcore/core/gen/archive_days.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace camcore::gen {
namespace {

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The "HH-MM-SS" and "DD-MM-YYYY" parts of a name, checked digit by digit.
bool parts(std::string_view name, std::string_view& time, std::string_view& date) {
  // The length test comes first because it covers the fixed indexes up to 19. For
  // "07-05-09_03-02-2024_12.ts" the time is "07-05-09" and the date "03-02-2024".
  if (name.size() < 20 || name[8] != '_' || name[19] != '_') return false;
  time = name.substr(0, 8);
  date = name.substr(9, 10);
  return time[2] == '-' && time[5] == '-' && date[2] == '-' && date[5] == '-' &&
         digits(time.substr(0, 2)) && digits(time.substr(3, 2)) && digits(time.substr(6, 2)) &&
         digits(date.substr(0, 2)) && digits(date.substr(3, 2)) && digits(date.substr(6, 4));
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string DayOf(std::string_view name) {
  std::string_view time, date;
  if (!parts(name, time, date)) return {};
  return std::string(date.substr(6)) + "-" + std::string(date.substr(3, 2)) + "-" +
         std::string(date.substr(0, 2));
}

std::string Today(std::chrono::system_clock::time_point when) {
  std::time_t now = std::chrono::system_clock::to_time_t(when);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> StartOf(std::string_view name) {
  std::string_view time, date;
  if (!parts(name, time, date)) return std::nullopt;
  std::tm tm{};
  tm.tm_hour = number(time.substr(0, 2));
  tm.tm_min = number(time.substr(3, 2));
  tm.tm_sec = number(time.substr(6, 2));
  tm.tm_mday = number(date.substr(0, 2));
  tm.tm_mon = number(date.substr(3, 2)) - 1;
  tm.tm_year = number(date.substr(6, 4)) - 1900;
  // Lets mktime work out whether daylight saving was in force at that local time.
  tm.tm_isdst = -1;
  // mktime would carry a minute of 75 into the next hour and return a valid time, so such fields
  // are refused first.
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_mon < 0 || tm.tm_mon > 11) {
    return std::nullopt;
  }
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

void DayBook::Add(const std::string& day) { ++days_[day].Count; }

bool DayBook::Remove(const std::string& day) {
  auto it = days_.find(day);
  if (it == days_.end()) return false;
  it->second.Lost = true;
  // Count is at least 1 here, since Add makes the entry and reaching zero erases it, so it cannot
  // wrap.
  if (--it->second.Count > 0) return false;
  days_.erase(it);
  return true;
}

size_t DayBook::Count(const std::string& day) const {
  auto it = days_.find(day);
  return it == days_.end() ? 0 : it->second.Count;
}

std::string DayBook::Newest() const {
  return days_.empty() ? std::string() : days_.rbegin()->first;
}

bool DayBook::LostStreams(const std::string& day) const {
  auto it = days_.find(day);
  return it != days_.end() && it->second.Lost;
}

void DayBook::Written(const std::string& day, bool over) {
  // Uses find, not the index operator, so that writing a playlist for a day already dropped does
  // not bring it back with no streams.
  if (auto it = days_.find(day); it != days_.end()) it->second.Running = !over;
}

std::vector<std::string> DayBook::Running() const {
  std::vector<std::string> out;
  for (const auto& [day, d] : days_) {
    if (d.Running) out.push_back(day);
  }
  return out;
}

std::vector<std::string> DayBook::All() const {
  std::vector<std::string> out;
  for (const auto& [day, d] : days_) out.push_back(day);
  return out;
}

}  // namespace camcore::gen
