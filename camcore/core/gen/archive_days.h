// The day logic of an archive: which local day a stream belongs to (by the date in its name),
// when a day is over by the clock, and which day playlists still run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camcore::gen {

// "YYYY-MM-DD" of a name "HH-MM-SS_DD-MM-YYYY_..."; empty when the name has no such date.
std::string DayOf(std::string_view name);
// The local day of a time, as DayOf writes it.
std::string Today(std::chrono::system_clock::time_point now);
// The local time a name "HH-MM-SS_DD-MM-YYYY_..." was started at; nothing for other names.
std::optional<std::chrono::system_clock::time_point> StartOf(std::string_view name);

// The days of the kept streams: how many each holds, and the state of its playlist.
class DayBook {
 public:
  void Add(const std::string& day);
  // One of the day's streams left; true when it was the last.
  bool Remove(const std::string& day);
  size_t Count(const std::string& day) const;
  // The newest day by its date; empty when there is none.
  std::string Newest() const;
  // EVENT promises only appends: a day that lost streams is a plain playlist from then on.
  bool LostStreams(const std::string& day) const;
  // The playlist was written, with its end tag when over.
  void Written(const std::string& day, bool over);
  // Days written without their end tag.
  std::vector<std::string> Running() const;
  std::vector<std::string> All() const;
  void Clear() { days_.clear(); }

 private:
  struct Day {
    size_t Count = 0;
    bool Lost = false;
    bool Running = false;
  };
  std::map<std::string, Day> days_;
};

}  // namespace camcore::gen
