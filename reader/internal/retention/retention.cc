#include "reader/internal/retention/retention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "reader/internal/frames/frames.h"

namespace reader::retention {
namespace {

using support::log::Text;

constexpr std::string_view kSegmentExt = ".tavex";
constexpr std::string_view kStreamExt = ".ts";
constexpr std::string_view kFragmentExt = ".m4s";  // an H.265 minute's fMP4 media segment
// What a minute may be stored as, its streams before its segment.
constexpr std::string_view kMinuteExts[] = {kStreamExt, kFragmentExt, kSegmentExt};

// Names, not paths, of the subdirectories (dirs true) or of the other entries. A directory that
// cannot be opened gives an empty list, so one that vanishes during a pass is skipped.
std::vector<std::string> Entries(const std::string& dir, bool dirs) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave d_type unset; stat decides then, and an entry it cannot read counts
    // as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir == dirs) out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

struct NameTime {
  support::Clock::TimePoint Time;
  int64_t Number = 0;
};

// "HH-MM-SS_DD-MM-YYYY_videoFragment_N" in local time.
std::optional<NameTime> ParseStem(const std::string& stem) {
  int h, mi, s, d, mo, y, used = 0;
  long long n;
  // %n stores the characters read and is not among the 7 conversions. Comparing it with the length
  // rejects trailing text: "10-05-00_01-04-2025_videoFragment_5x" reads 35 of 36.
  if (std::sscanf(stem.c_str(), "%2d-%2d-%2d_%2d-%2d-%4d_videoFragment_%lld%n", &h, &mi, &s, &d,
                  &mo, &y, &n, &used) != 7 ||
      static_cast<size_t>(used) != stem.size()) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_mday = d;
  // tm counts months from 0 and years from 1900, so April 2025 becomes 3 and 125.
  tm.tm_mon = mo - 1;
  tm.tm_year = y - 1900;
  // -1 has mktime work out whether daylight saving time applied.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return NameTime{std::chrono::system_clock::from_time_t(t), n};
}

// A directory's minutes at most kept in order at once (a day's worth, so that a day's archive
// and a month's take the same memory); listed again when they are all gone.
constexpr size_t kOldestKept = 1440;
// Known minutes asked of an archive at once.
constexpr size_t kKnownBatch = 64;

// "HH-MM-SS_DD-MM-YYYY_videoFragment_N" as a number that sorts by the local time it names
// (YYYYMMDDHHMMSS) and its file number; read digit by digit, so that listing a month of names
// costs little more than reading the directory.
struct NameKey {
  int64_t When = 0;
  int64_t Number = 0;
  uint32_t Name = 0;  // index in the listing
  bool Stream = false;
};
std::optional<NameKey> ParseKey(std::string_view stem) {
  constexpr std::string_view kMiddle = "_videoFragment_";
  if (stem.size() <= 19 + kMiddle.size() || stem.substr(19, kMiddle.size()) != kMiddle) {
    return std::nullopt;
  }
  auto field = [&](size_t at, size_t n, int64_t& v) {
    for (size_t i = at; i < at + n; ++i) {
      if (stem[i] < '0' || stem[i] > '9') return false;
      v = v * 10 + (stem[i] - '0');
    }
    return true;
  };
  int64_t h = 0, mi = 0, sec = 0, d = 0, mo = 0, y = 0, n = 0;
  if (stem[2] != '-' || stem[5] != '-' || stem[8] != '_' || stem[11] != '-' || stem[14] != '-' ||
      !field(0, 2, h) || !field(3, 2, mi) || !field(6, 2, sec) || !field(9, 2, d) ||
      !field(12, 2, mo) || !field(15, 4, y)) {
    return std::nullopt;
  }
  std::string_view number = stem.substr(19 + kMiddle.size());
  if (number.size() > 18 || !field(19 + kMiddle.size(), number.size(), n)) return std::nullopt;
  return NameKey{((((y * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + sec, n, 0, false};
}

// The minutes of a resolution directory, oldest first, at most kOldestKept of them; the
// segment-only minutes past those go to loose (complete: all of them fitted).
std::deque<Retention::Minute> ListMinutes(const std::string& dir,
                                          std::deque<Retention::Minute>& loose, bool& complete) {
  std::vector<std::string> stems;
  std::vector<NameKey> keys;
  for (auto& name : Entries(dir, false)) {
    auto ext = std::find_if(std::begin(kMinuteExts), std::end(kMinuteExts),
                            [&](std::string_view e) { return name.ends_with(e); });
    if (ext == std::end(kMinuteExts)) continue;
    const bool stream = *ext != kSegmentExt;
    name.resize(name.size() - ext->size());
    if (auto k = ParseKey(name)) {
      k->Name = static_cast<uint32_t>(stems.size());
      k->Stream = stream;
      keys.push_back(*k);
      stems.push_back(std::move(name));
    }
  }
  std::sort(keys.begin(), keys.end(), [&](const NameKey& a, const NameKey& b) {
    return std::tie(a.When, a.Number, stems[a.Name]) < std::tie(b.When, b.Number, stems[b.Name]);
  });
  std::deque<Retention::Minute> out;
  loose.clear();
  complete = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& stem = stems[keys[i].Name];
    bool stream = keys[i].Stream;
    for (; i + 1 < keys.size() && stems[keys[i + 1].Name] == stem; ++i) {
      stream = stream || keys[i + 1].Stream;  // its segment and its stream
    }
    if (out.size() < kOldestKept) {
      if (auto t = ParseStem(stem)) out.push_back({t->Time, t->Number, stem});
    } else if (!stream) {
      if (loose.size() >= kOldestKept) {
        complete = false;
        break;
      }
      if (auto t = ParseStem(stem)) loose.push_back({t->Time, t->Number, stem});
    }
  }
  return out;
}

// The known minutes (file names) in order, with those of loose no younger than the last of them
// (all of loose when the archive gave all it has).
std::deque<Retention::Minute> KnownOrder(const std::vector<std::string>& names, bool all,
                                         std::deque<Retention::Minute>& loose) {
  std::vector<Retention::Minute> found;
  for (const auto& name : names) {
    std::string_view stem = name;
    auto ext = std::find_if(std::begin(kMinuteExts), std::end(kMinuteExts),
                            [&](std::string_view e) { return stem.ends_with(e); });
    if (ext == std::end(kMinuteExts)) continue;
    stem.remove_suffix(ext->size());
    if (auto t = ParseStem(std::string(stem)))
      found.push_back({t->Time, t->Number, std::string(stem)});
  }
  auto order = [](const Retention::Minute& a, const Retention::Minute& b) {
    return std::tie(a.Time, a.Number, a.Stem) < std::tie(b.Time, b.Number, b.Stem);
  };
  std::sort(found.begin(), found.end(), order);
  while (!loose.empty() && (all || (!found.empty() && !order(found.back(), loose.front())))) {
    found.push_back(std::move(loose.front()));
    loose.pop_front();
  }
  std::sort(found.begin(), found.end(), order);
  std::deque<Retention::Minute> out;
  for (auto& m : found) {
    if (out.empty() || out.back().Stem != m.Stem) out.push_back(std::move(m));
  }
  return out;
}

// The last write to a file; nothing when it is not there.
std::optional<support::Clock::TimePoint> Written(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime));
}

uint64_t OnDisk(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Bytes the file takes on disk, removed; 0 when it could not be.
uint64_t Unlink(const std::string& path, bool& removed) {
  struct stat st {};
  uint64_t bytes = ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  removed = ::unlink(path.c_str()) == 0;
  return removed ? bytes : 0;
}

}  // namespace

SpaceSource FileSystemSpace() {
  return [](const std::string& dir) -> support::Result<Space> {
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0)
      return support::Fail(support::SysError("statvfs", dir, errno));
    // f_bavail leaves out the blocks reserved for the superuser.
    return Space{static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                 static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize};
  };
}

uint64_t Floor(const Settings& s, const Space& space) {
  auto share = static_cast<uint64_t>(static_cast<double>(space.Total) * s.MinFreePercent / 100.0);
  return std::max(share, s.MinFreeBytes);
}

// Does not wait: false means the path is already held. Paths are compared as text, so both sides
// must spell them alike.
bool Claims::TryClaim(const std::string& path) {
  std::lock_guard lock(mu_);
  return held_.insert(path).second;
}

// Does not check who holds the path, so call it only after one's own TryClaim returned true.
void Claims::Release(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.erase(path);
}

Retention::Retention(std::string dataDir, Settings settings, SpaceSource space,
                     support::Clock& clock, support::log::LoggerPtr log, Claims* claims,
                     RemovingStreams removing, KnownMinutes known)
    : dataDir_(std::move(dataDir)),
      settings_(settings),
      space_(std::move(space)),
      clock_(clock),
      log_(std::move(log)),
      claims_(claims),
      removing_(std::move(removing)),
      known_(std::move(known)) {}

PassResult Retention::Pass() { return pass(space_(dataDir_), 0); }

PassResult Retention::pass(const support::Result<Space>& space, uint64_t headroom) {
  PassResult r;
  if (!space) {
    if (!reportedSpaceError_)
      log_->Error("free space unknown:", {support::log::Err(space.error())});
    reportedSpaceError_ = true;
  } else {
    reportedSpaceError_ = false;
  }
  r.Floor = space ? Floor(settings_, *space) : 0;
  r.Headroom = headroom;
  const uint64_t target = r.Floor + headroom;
  const uint64_t need = space && space->Free < target ? target - space->Free : 0;
  if (need == 0 && settings_.KeepDays <= 0) {
    r.FreeAfter = space ? space->Free : 0;
    return r;
  }
  refresh();
  std::vector<Candidate> chosen = choose(need, r);
  remove(chosen, r);
  r.FreeAfter = space ? space->Free + r.Bytes : 0;
  r.BelowFloor = space && r.FreeAfter < r.Floor;
  if (r.BelowFloor) {
    // What is known was not enough: the next pass lists every directory.
    for (auto& [key, d] : dirs_) {
      d.Oldest.clear();
      d.Listed = false;
    }
  }
  report(r);
  return r;
}

// The camera and resolution directories: cheap to list. A directory's minutes are listed when
// none of those listed before is left.
void Retention::refresh() {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& camera : Entries(dataDir_, true)) {
    for (const auto& res : Entries(dataDir_ + "/" + camera, true)) {
      auto key = std::pair{camera, res};
      seen.insert(key);
      Dir& d = dirs_[key];
      d.Camera = camera;
      d.Resolution = res;
      if (!d.Oldest.empty()) continue;
      std::optional<std::vector<std::string>> known;
      if (known_ && d.Listed && d.LooseComplete) known = known_(camera, res, kKnownBatch);
      if (known) {
        d.Oldest = KnownOrder(*known, known->size() < kKnownBatch, d.Loose);
      } else {
        d.Oldest = ListMinutes(dataDir_ + "/" + camera + "/" + res, d.Loose, d.LooseComplete);
        d.Listed = true;
      }
    }
  }
  std::erase_if(dirs_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

bool Retention::deletable(const Dir& d, const Minute& m, support::Clock::TimePoint youngest) {
  const std::string dir = dataDir_ + "/" + d.Camera + "/" + d.Resolution + "/";
  for (auto ext : kMinuteExts) {
    auto w = Written(dir + m.Stem + std::string(ext));
    if (w && *w >= youngest) return false;  // written lately, whatever its name says
  }
  return true;
}

// The oldest minutes of all directories, merged by time, until need is freed; every minute past
// the age limit.
std::vector<Retention::Candidate> Retention::choose(uint64_t need, PassResult& r) {
  const auto now = clock_.Now();
  const auto youngest = now - 2 * settings_.Period;
  const auto ageLimit = now - std::chrono::days(settings_.KeepDays);
  std::vector<Candidate> out;
  std::vector<size_t> next(dirs_.size(), 0);
  std::vector<Dir*> dirs;
  for (auto& [key, d] : dirs_) dirs.push_back(&d);
  uint64_t freed = 0;
  for (;;) {
    // The oldest of the directories' next minutes.
    Dir* from = nullptr;
    size_t k = 0;
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (next[i] >= dirs[i]->Oldest.size()) continue;
      const Minute& m = dirs[i]->Oldest[next[i]];
      if (from == nullptr || std::tie(m.Time, dirs[i]->Camera, dirs[i]->Resolution, m.Number) <
                                 std::tie(from->Oldest[next[k]].Time, from->Camera,
                                          from->Resolution, from->Oldest[next[k]].Number)) {
        from = dirs[i];
        k = i;
      }
    }
    if (from == nullptr) break;
    const Minute& m = from->Oldest[next[k]];
    if (m.Time >= youngest) break;  // every other is younger still
    const bool old = settings_.KeepDays > 0 && m.Time < ageLimit;
    if (!old && freed >= need) break;
    const size_t at = next[k]++;
    if (!deletable(*from, m, youngest)) continue;
    const std::string base = dataDir_ + "/" + from->Camera + "/" + from->Resolution + "/" + m.Stem;
    for (auto ext : kMinuteExts) freed += OnDisk(base + std::string(ext));
    r.ByAge += old;
    out.push_back({from, at});
  }
  return out;
}

// Deletes the chosen minutes, directory by directory so that each playlist is rewritten once.
void Retention::remove(std::vector<Candidate>& chosen, PassResult& r) {
  std::map<Dir*, std::vector<size_t>> byDir;
  for (const auto& c : chosen) byDir[c.From].push_back(c.At);
  for (auto& [d, at] : byDir) {
    const std::string dir = dataDir_ + "/" + d->Camera + "/" + d->Resolution + "/";
    std::vector<size_t> going;
    std::vector<std::string> streams, claimed;
    for (size_t i : at) {
      const std::string seg = dir + d->Oldest[i].Stem + std::string(kSegmentExt);
      if (claims_ != nullptr) {
        if (!claims_->TryClaim(seg)) continue;  // being converted
        claimed.push_back(seg);
      }
      going.push_back(i);
      for (auto ext : {kStreamExt, kFragmentExt}) {
        std::string stream = d->Oldest[i].Stem + std::string(ext);
        if (Written(dir + stream)) streams.push_back(stream);
      }
    }
    if (removing_ && !streams.empty()) removing_(d->Camera, d->Resolution, streams);
    for (size_t i : going) {
      bool any = false;
      for (auto ext : kMinuteExts) {
        bool removed = false;
        r.Bytes += Unlink(dir + d->Oldest[i].Stem + std::string(ext), removed);
        r.Files += removed;
        any = any || removed;
      }
      frames::Forget(dir + d->Oldest[i].Stem + std::string(kStreamExt));
      r.Minutes += any;
    }
    for (const auto& seg : claimed) claims_->Release(seg);
    // What went leaves the kept order; what stayed (young, claimed) keeps its place.
    std::sort(going.begin(), going.end());
    for (size_t k = going.size(); k-- > 0;) {
      d->Oldest.erase(d->Oldest.begin() + static_cast<std::ptrdiff_t>(going[k]));
    }
  }
}

void Retention::report(const PassResult& r) {
  if (r.Files > 0) {
    log_->Info("retention pass:",
               {Text("files", std::to_string(r.Files)), Text("bytes", std::to_string(r.Bytes)),
                Text("minutes", std::to_string(r.Minutes)), Text("by_age", std::to_string(r.ByAge)),
                Text("free", std::to_string(r.FreeAfter)), Text("floor", std::to_string(r.Floor))});
  }
  if (r.BelowFloor) {
    log_->Warn("free space under the floor, nothing more may go:",
               {Text("free", std::to_string(r.FreeAfter)), Text("floor", std::to_string(r.Floor))});
  }
}

PassResult Retention::Check(std::chrono::seconds ageInterval) {
  const auto look = clock_.Monotonic();
  auto space = space_(dataDir_);
  if (space && lastFree_) {
    // What was written since the last look: the free space it took, and what passes gave back.
    const double seconds = std::chrono::duration<double>(look - lastLook_).count();
    const double taken =
        static_cast<double>(*lastFree_ + freedSinceLook_) - static_cast<double>(space->Free);
    if (seconds > 0) {
      // Quick to rise, slow to fall: a burst is met at once, a lull forgets it over a minute.
      bytesPerSecond_ = std::max(std::max(taken, 0.0) / seconds, bytesPerSecond_ * 0.9);
    }
  }
  // What the next interval takes at twice the rate measured: a rate that doubles between two
  // looks still leaves the floor.
  const double interval = static_cast<double>(settings_.CheckInterval.count());
  const auto headroom = static_cast<uint64_t>(2 * bytesPerSecond_ * interval);
  const bool ageDue =
      settings_.KeepDays > 0 && (!lastAgePass_ || look - *lastAgePass_ >= ageInterval);
  const uint64_t floor = space ? Floor(settings_, *space) : 0;
  PassResult r;
  if (!space || ageDue || space->Free < floor + headroom) {
    // Freed to the floor and twice the headroom, so that the next interval's writes leave it
    // over the floor and passes do not run at every look.
    r = pass(space, 2 * headroom);
    if (ageDue) lastAgePass_ = look;
  } else {
    r.Floor = floor;
    r.Headroom = headroom;
    r.FreeAfter = space->Free;
  }
  lastFree_ = space ? std::optional(space->Free) : std::nullopt;
  freedSinceLook_ = r.Bytes;
  lastLook_ = look;
  return r;
}

void Retention::Run(std::stop_token stop, std::chrono::seconds interval,
                    const std::function<void(const PassResult&)>& observe) {
  while (!stop.stop_requested()) {
    PassResult r = Check(interval);
    if (observe) observe(r);
    if (!clock_.SleepFor(settings_.CheckInterval, stop)) return;
  }
}

}  // namespace reader::retention
