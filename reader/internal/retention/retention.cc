/*
 * Frees disk space by deleting recorded minutes, found by parsing file names in a tree laid out as
 * camera/resolution/file. A pass reads the free space, gathers and sorts the minutes, chooses from
 * the oldest on, and groups its choice by directory before it deletes a file. Claims keeps
 * deletion apart from other work on the same segments, and the removing callback hears of streams
 * while they are still on disk. Run repeats passes until stopped; between them the object
 * remembers just whether a space error was already logged.
 */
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

#include <fmt/format.h>

namespace reader::retention {
namespace {

using support::log::Text;

constexpr std::string_view kSegmentExt = ".tavex";
constexpr std::string_view kStreamExt = ".ts";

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

struct Minute {
  support::Clock::TimePoint Time;
  std::string Camera;
  std::string Resolution;
  int64_t Number = 0;
  std::string Stem;
  bool Segment = false;
  bool Stream = false;
  bool NewestOfDir = false;
};

// Bytes the file takes on disk, removed; 0 when it could not be.
uint64_t Unlink(const std::string& path, bool& removed) {
  // The size must be read before the unlink. st_blocks counts units of 512 bytes, whatever the
  // file system's block size.
  struct stat st {};
  uint64_t bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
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

// The clock and claims are not owned and must outlive this object. Null claims turns claiming off.
Retention::Retention(std::string dataDir, Settings settings, SpaceSource space,
                     support::Clock& clock, support::log::LoggerPtr log, Claims* claims,
                     RemovingStreams removing)
    : dataDir_(std::move(dataDir)),
      settings_(settings),
      space_(std::move(space)),
      clock_(clock),
      log_(std::move(log)),
      claims_(claims),
      removing_(std::move(removing)) {}

PassResult Retention::Pass() {
  PassResult r;
  auto now = clock_.Now();
  auto space = space_(dataDir_);
  if (!space) {
    // Logged once per run of failures; a successful reading arms it again. Without a reading need
    // stays 0, and only the age limit deletes.
    if (!reportedSpaceError_)
      log_->Error("free space unknown:", {support::log::Err(space.error())});
    reportedSpaceError_ = true;
  } else {
    reportedSpaceError_ = false;
  }
  const uint64_t floor = space ? Floor(settings_, *space) : 0;
  // The test comes first because the subtraction is unsigned and would wrap with more free than
  // the floor.
  const uint64_t need = space && space->Free < floor ? floor - space->Free : 0;
  r.Floor = floor;
  if (need == 0 && settings_.KeepDays <= 0) {
    r.FreeAfter = space ? space->Free : 0;
    return r;
  }

  // Every minute of the tree, each a segment and its stream or either alone.
  std::vector<Minute> minutes;
  for (const auto& camera : Entries(dataDir_, true)) {
    for (const auto& res : Entries(dataDir_ + "/" + camera, true)) {
      std::map<std::string, Minute> byStem;
      int64_t newest = -1;
      for (const auto& name : Entries(dataDir_ + "/" + camera + "/" + res, false)) {
        bool seg = name.ends_with(kSegmentExt);
        bool ts = !seg && name.ends_with(kStreamExt);
        if (!seg && !ts) continue;
        std::string stem = name.substr(0, name.size() - (seg ? kSegmentExt : kStreamExt).size());
        auto t = ParseStem(stem);
        if (!t) continue;
        Minute& m = byStem[stem];
        // The right side is built before the assignment, so a flag set by the stem's first file
        // survives its second.
        m = Minute{t->Time, camera, res, t->Number, stem, m.Segment || seg, m.Stream || ts};
        if (seg) newest = std::max(newest, t->Number);
      }
      for (auto& [stem, m] : byStem) {
        // Only segments compete for newest; a stream alone with a higher number shields nothing.
        m.NewestOfDir = m.Segment && m.Number == newest;
        minutes.push_back(std::move(m));
      }
    }
  }
  std::sort(minutes.begin(), minutes.end(), [](const Minute& a, const Minute& b) {
    return std::tie(a.Time, a.Camera, a.Resolution, a.Number) <
           std::tie(b.Time, b.Camera, b.Resolution, b.Number);
  });

  const auto youngest = now - 2 * settings_.Period;
  const auto ageLimit = now - std::chrono::days(settings_.KeepDays);
  // Deleted per resolution directory in batches, so that each playlist is rewritten once.
  struct Batch {
    std::string Camera, Resolution;
    std::vector<const Minute*> Minutes;
  };
  std::vector<Batch> batches;
  std::map<std::pair<std::string, std::string>, size_t> batchOf;
  uint64_t freed = 0;
  // Claims come first, then the callback, then the unlinks, then the releases. A minute whose
  // claim fails is left out of both the callback and the deletion.
  auto flush = [&](Batch& b) {
    std::vector<std::string> streams;
    std::vector<std::string> claimed;
    std::string dir = dataDir_ + "/" + b.Camera + "/" + b.Resolution;
    std::vector<const Minute*> going;
    for (const Minute* m : b.Minutes) {
      std::string seg = dir + "/" + m->Stem + std::string(kSegmentExt);
      if (claims_ != nullptr) {
        if (!claims_->TryClaim(seg)) continue;  // being converted
        claimed.push_back(seg);
      }
      going.push_back(m);
      if (m->Stream) streams.push_back(m->Stem + std::string(kStreamExt));
    }
    if (removing_ && !streams.empty()) removing_(b.Camera, b.Resolution, streams);
    for (const Minute* m : going) {
      bool removed = false;
      bool any = false;
      for (auto [has, ext] : {std::pair{m->Stream, kStreamExt}, {m->Segment, kSegmentExt}}) {
        if (!has) continue;
        uint64_t bytes = Unlink(dir + "/" + m->Stem + std::string(ext), removed);
        r.Bytes += bytes;
        r.Files += removed;
        any = any || removed;
      }
      r.Minutes += any;
    }
    // Only claims taken here are given back, and only once the files are gone.
    for (const auto& seg : claimed) claims_->Release(seg);
    b.Minutes.clear();
  };

  // Files are measured as they go; the pass takes enough minutes for need by their sizes.
  for (const Minute& m : minutes) {
    if (m.Time >= youngest) break;  // sorted: every later one is younger still
    bool old = settings_.KeepDays > 0 && m.Time < ageLimit;
    // Sorted by time, so after the first minute within the age limit no later one is too old, and
    // only need keeps the loop going. Minutes taken for age count towards need as well.
    if (!old && freed >= need) break;
    if (m.NewestOfDir) continue;
    std::string dir = dataDir_ + "/" + m.Camera + "/" + m.Resolution;
    struct stat st {};
    if (m.Segment && ::stat((dir + "/" + m.Stem + std::string(kSegmentExt)).c_str(), &st) == 0 &&
        std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime)) >= youngest) {
      continue;  // written lately, whatever its name says
    }
    for (auto [has, ext] : {std::pair{m.Stream, kStreamExt}, {m.Segment, kSegmentExt}}) {
      if (has && ::stat((dir + "/" + m.Stem + std::string(ext)).c_str(), &st) == 0) {
        freed += static_cast<uint64_t>(st.st_blocks) * 512;
      }
    }
    r.ByAge += old;
    auto key = std::pair{m.Camera, m.Resolution};
    // The map holds indexes, which stay valid while batches grows. The Minute pointers hold
    // because minutes no longer changes after the sort.
    auto [it, fresh] = batchOf.try_emplace(key, batches.size());
    if (fresh) batches.push_back({m.Camera, m.Resolution, {}});
    batches[it->second].Minutes.push_back(&m);
  }
  for (auto& b : batches) flush(b);

  // Uses what was really unlinked, not the sizes summed while choosing.
  r.FreeAfter = space ? space->Free + r.Bytes : 0;
  r.BelowFloor = space && r.FreeAfter < floor;
  if (r.Files > 0) {
    log_->Info("retention pass:",
               {Text("files", std::to_string(r.Files)), Text("bytes", std::to_string(r.Bytes)),
                Text("minutes", std::to_string(r.Minutes)), Text("by_age", std::to_string(r.ByAge)),
                Text("free", std::to_string(r.FreeAfter)), Text("floor", std::to_string(floor))});
  }
  if (r.BelowFloor) {
    log_->Warn("free space under the floor, nothing more may go:",
               {Text("free", std::to_string(r.FreeAfter)), Text("floor", std::to_string(floor))});
  }
  return r;
}

// Passes and observe run on the calling thread, so a slow observer delays the next pass.
void Retention::Run(std::stop_token stop, std::chrono::seconds interval,
                    const std::function<void(const PassResult&)>& observe) {
  while (!stop.stop_requested()) {
    PassResult r = Pass();
    if (observe) observe(r);
    if (!clock_.SleepFor(interval, stop)) return;
  }
}

}  // namespace reader::retention
