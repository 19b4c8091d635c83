#include "camcore/core/gen/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "camcore/core/gen/M3U8_Gen.h"
#include "media/mpegts/duration.h"

namespace camcore::gen {
namespace {

using support::log::Err;
using support::log::Text;

constexpr size_t kPacket = 188;
constexpr size_t kHeadPackets = 3;
// An unmeasured stream is read at its two ends only: enough for the first and last PTS.
constexpr size_t kEndBytes = 64 << 10;
// The index is written whole again after this many appended lines (a day of minutes), which
// keeps it near its compressed size.
constexpr size_t kCompactAfter = 1440;
// An index that inflates past this is damaged (a month of minutes is a few MB).
constexpr size_t kIndexLimit = 256 << 20;

std::string mediaName(const std::string& camera) { return "Media" + camera + ".m3u8"; }
std::string dayName(const std::string& camera, const std::string& day) {
  return "Media" + camera + "_" + day + ".m3u8";
}
std::string liveName(const std::string& camera) { return "Live" + camera + ".m3u8"; }

IndexEntry indexEntry(const KeptStream& s) {
  return IndexEntry{
      .Name = s.Name, .Number = s.Number, .Facts = s.Facts, .Discontinuity = s.Discontinuity};
}

// How long a stream plays, from its two ends; Frames is 1 when a picture time was found.
StreamFacts measureEnds(support::FileOps& ops, const std::string& path) {
  StreamFacts f;
  int fd = ops.Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return f;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kEndBytes));
    std::vector<uint8_t> head(n), tail(n);
    const uint64_t tailAt = size - n;
    ssize_t h = ::pread(fd, head.data(), n, 0);
    ssize_t t = ::pread(fd, tail.data(), n, static_cast<off_t>(tailAt));
    if (h > 0 && t > 0) {
      head.resize(static_cast<size_t>(h));
      tail.resize(static_cast<size_t>(t));
      if (auto d = mpegts::StreamDuration(head, tail, tailAt); d && *d > 0 && *d <= kMaxDuration) {
        f.Duration = *d;
        f.Frames = 1;
        f.Bytes = size;
      }
    }
  }
  ops.Close(fd);
  return f;
}

}  // namespace

bool StreamHeadParses(std::string_view head) {
  if (head.size() < kPacket) return false;
  // Muxers differ in the table they send first (ours the PAT, ffmpeg's the SDT); every packet
  // starts with the sync byte.
  for (size_t at = 0; at + kPacket <= head.size(); at += kPacket) {
    if (static_cast<uint8_t>(head[at]) != 0x47) return false;
  }
  return true;
}

ResolutionArchive::ResolutionArchive(std::string dir, std::string cameraName,
                                     support::log::LoggerPtr log, ArchiveOptions options)
    : dir_(std::move(dir)),
      cameraName_(std::move(cameraName)),
      log_(std::move(log)),
      options_(std::move(options)) {}

void ResolutionArchive::Load() {
  IndexState state;
  const bool hadIndex = readIndex(state);
  bool changed = !hadIndex || !state.Damaged.empty();
  std::vector<std::string> names = StringDirEntryList(dir_, "ts", log_);
  changed |= dropGone(state, std::set<std::string>(names.begin(), names.end()));
  remeasure(state);
  std::set<std::string> indexed;
  for (const auto& e : state.Entries) indexed.insert(e.Name);
  std::vector<KeptStream> more = measureUnindexed(names, indexed);
  changed |= !more.empty();
  numbers_ = state.Numbers;
  noPicture_ = std::move(state.NoPicture);
  indexAppends_ = state.AppendedLines;
  install(std::move(state.Entries));
  for (auto& s : more) insert(std::move(s));
  if (changed) compactIndex();
  writeMedia();
  writeLive();
  // A restart with its index rewrites only the running day; the others are as they were.
  if (changed) {
    for (const auto& day : days_.All()) writeDay(day);
  } else if (!days_.Newest().empty()) {
    writeDay(days_.Newest());
  }
}

bool ResolutionArchive::readIndex(IndexState& state) {
  const std::string path = dir_ + "/" + std::string(kIndexName);
  auto data = support::ReadWhole(*options_.Files, path);
  if (!data) {
    if (std::filesystem::exists(path)) {
      log_->Error("Error when reading the playlist index:", {Err(data.error())});
    }
    return false;
  }
  state = ParseIndex(GunzipMembers(*data, kIndexLimit));
  for (const auto& name : state.Damaged) {
    log_->Warn("Damaged index entry is measured again:", {Text("filename", name)});
  }
  return true;
}

// Streams gone while the reader was stopped leave by the rules of a removal.
bool ResolutionArchive::dropGone(IndexState& state, const std::set<std::string>& onDisk) {
  bool changed = false;
  for (size_t i = 0; i < state.Entries.size();) {
    if (onDisk.contains(state.Entries[i].Name)) {
      ++i;
      continue;
    }
    RemoveEntry(state.Entries, state.Numbers, i);
    changed = true;
  }
  return changed;
}

// Damaged entries are measured again in their place, or leave by the rules of a removal.
void ResolutionArchive::remeasure(IndexState& state) {
  if (state.Damaged.empty()) return;
  const std::map<std::string, double> none;
  for (size_t i = 0; i < state.Entries.size();) {
    IndexEntry& e = state.Entries[i];
    if (e.Facts.Duration > 0) {
      ++i;
    } else if (auto facts = measure(e.Name, none)) {
      e.Facts = std::move(*facts);
      ++i;
    } else {
      RemoveEntry(state.Entries, state.Numbers, i);
    }
  }
}

std::vector<KeptStream> ResolutionArchive::measureUnindexed(const std::vector<std::string>& names,
                                                            const std::set<std::string>& indexed) {
  std::vector<KeptStream> out;
  std::map<std::string, double> durations;
  bool durationsRead = false;
  for (const auto& name : names) {
    if (indexed.contains(name) || !Indexable(name)) continue;
    if (!durationsRead) {
      durations = oldDurations();
      durationsRead = true;
    }
    if (auto facts = measure(name, durations)) {
      out.push_back(KeptStream{.Name = name,
                               .Number = FileNumber(name).value_or(0),
                               .Discontinuity = false,
                               .Day = DayOf(name),
                               .Facts = std::move(*facts)});
    }
  }
  return out;
}

// Durations of an older playlist, for streams listed before there was an index.
std::map<std::string, double> ResolutionArchive::oldDurations() const {
  std::map<std::string, double> out;
  if (auto text = support::ReadWhole(*options_.Files, dir_ + "/" + mediaName(cameraName_))) {
    for (auto& [name, d] : ParseListedDurations(*text)) out[name] = d;
  }
  return out;
}

std::optional<StreamFacts> ResolutionArchive::measure(const std::string& name,
                                                      const std::map<std::string, double>& old) {
  support::FileOps& ops = *options_.Files;
  const std::string path = dir_ + "/" + name;
  auto head = support::ReadHead(ops, path, kHeadPackets * kPacket);
  if (!head || !StreamHeadParses(*head)) {
    std::string base = name.substr(0, name.size() - 3);
    if (std::filesystem::exists(dir_ + "/" + base + ".tavex")) {
      log_->Warn("Damaged transport stream is converted again:", {Text("filename", name)});
      ops.Unlink(path);
    } else {
      log_->Warn("Damaged transport stream is not published:", {Text("filename", name)});
    }
    return std::nullopt;
  }
  StreamFacts facts;
  if (auto it = old.find(name); it != old.end()) {
    facts.Duration = it->second;
    facts.Frames = 1;  // listed before: it had pictures
    std::error_code ec;
    facts.Bytes = std::filesystem::file_size(path, ec);
    if (ec) facts.Bytes = 0;
  } else {
    facts = measureEnds(ops, path);
  }
  if (facts.Frames == 0) {
    log_->Warn("Transport stream without a picture is not published:", {Text("filename", name)});
    return std::nullopt;
  }
  return facts;
}

void ResolutionArchive::install(std::deque<IndexEntry> entries) {
  kept_.clear();
  days_.Clear();
  tags_ = 0;
  inNumberOrder_ = true;
  knownBytes_ = 0;
  knownSeconds_ = 0;
  for (auto& e : entries) {
    KeptStream s{.Name = std::move(e.Name),
                 .Number = e.Number,
                 .Discontinuity = e.Discontinuity,
                 .Day = {},
                 .Facts = std::move(e.Facts)};
    s.Day = DayOf(s.Name);
    if (!s.Day.empty()) days_.Add(s.Day);
    tags_ += s.Discontinuity;
    if (s.Facts.Bytes > 0) {
      knownBytes_ += s.Facts.Bytes;
      knownSeconds_ += s.Facts.Duration;
    }
    if (s.Facts.FrameRate > 0) frameRate_ = std::max(frameRate_, s.Facts.FrameRate);
    if (!kept_.empty() && s.Number < kept_.back().Number) inNumberOrder_ = false;
    kept_.push_back(std::move(s));
  }
}

void ResolutionArchive::insert(KeptStream s) {
  if (!FactsInRange(s.Facts)) s.Facts.Duration = options_.Duration;
  if (!s.Day.empty()) days_.Add(s.Day);
  if (s.Facts.Bytes > 0) {
    knownBytes_ += s.Facts.Bytes;
    knownSeconds_ += s.Facts.Duration;
  }
  // RFC 8216 §4.3.4.2: the maximum frame rate of the variant.
  if (s.Facts.FrameRate > 0) {
    frameRate_ = std::max(frameRate_, s.Facts.FrameRate);
  } else if (s.Facts.Frames >= 2) {
    frameRate_ = std::max(frameRate_, static_cast<double>(s.Facts.Frames) / s.Facts.Duration);
  }
  // Published streams keep their place: a stream converted late goes at the back.
  if (!kept_.empty() && s.Number < kept_.back().Number) inNumberOrder_ = false;
  AppendEntry(kept_, numbers_, std::move(s));
  tags_ += kept_.back().Discontinuity;
}

void ResolutionArchive::removeAt(size_t i) {
  const KeptStream& s = kept_[i];
  if (s.Facts.Bytes > 0) {
    knownBytes_ -= std::min(knownBytes_, s.Facts.Bytes);
    knownSeconds_ = std::max(0.0, knownSeconds_ - s.Facts.Duration);
  }
  if (!s.Day.empty()) days_.Remove(s.Day);
  tags_ -= s.Discontinuity;
  if (i > 0 && i + 1 < kept_.size() && !kept_[i + 1].Discontinuity) ++tags_;
  RemoveEntry(kept_, numbers_, i);
}

std::optional<size_t> ResolutionArchive::find(std::string_view name) const {
  if (!kept_.empty() && kept_.front().Name == name) return 0;
  if (auto n = FileNumber(name); n && inNumberOrder_) {
    auto at = std::lower_bound(kept_.begin(), kept_.end(), *n,
                               [](const KeptStream& k, int64_t v) { return k.Number < v; });
    for (; at != kept_.end() && at->Number == *n; ++at) {
      if (at->Name == name) return static_cast<size_t>(at - kept_.begin());
    }
  }
  if (inNumberOrder_) return std::nullopt;
  // Not in file number order (a writer that numbered anew, a stream converted late): looked for
  // one by one.
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].Name == name) return i;
  }
  return std::nullopt;
}

uint64_t ResolutionArchive::discontinuitiesBefore(size_t i) const {
  // Counted from the nearer end: windows and the running day lie at the back.
  uint64_t tags = 0;
  if (i <= kept_.size() / 2) {
    for (size_t k = 0; k < i; ++k) tags += kept_[k].Discontinuity;
    return numbers_.DiscontinuitiesBefore + tags;
  }
  for (size_t k = i; k < kept_.size(); ++k) tags += kept_[k].Discontinuity;
  return numbers_.DiscontinuitiesBefore + tags_ - tags;
}

std::vector<Listed> ResolutionArchive::listed(size_t first, size_t last) const {
  std::vector<Listed> out;
  out.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    const KeptStream& s = kept_[i];
    out.push_back(Listed{s.Name, s.Facts.Duration, s.Facts.Bytes, s.Discontinuity});
  }
  return out;
}

void ResolutionArchive::Publish(const std::string& name, const StreamFacts& facts) {
  if (!Indexable(name) || IsKept(name)) return;
  KeptStream s{.Name = name,
               .Number = FileNumber(name).value_or(0),
               .Discontinuity = false,
               .Day = DayOf(name),
               .Facts = facts};
  const std::string day = s.Day;
  insert(std::move(s));
  appendIndex(EntryLine(indexEntry(kept_.back())));
  writeMedia();
  if (!day.empty()) writeDay(day);
  writeLive();
}

void ResolutionArchive::RecordNoPicture(const std::string& segmentName) {
  if (!Indexable(segmentName) || !noPicture_.insert(segmentName).second) return;
  log_->Warn("Segment gave no picture, not published:", {Text("filename", segmentName)});
  appendIndex(NoPictureLine(segmentName));
}

bool ResolutionArchive::HasNoPicture(const std::string& segmentName) const {
  return noPicture_.contains(segmentName);
}

bool ResolutionArchive::IsKept(const std::string& name) const { return find(name).has_value(); }

size_t ResolutionArchive::RemoveOldest(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n && i < kept_.size(); ++i) names.push_back(kept_[i].Name);
  return Remove(names);
}

size_t ResolutionArchive::Remove(const std::vector<std::string>& names) {
  // Oldest first, so that a batch replays the same way from the index.
  std::vector<size_t> at;
  for (const auto& name : names) {
    if (auto i = find(name)) at.push_back(*i);
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  if (at.empty()) return 0;
  std::set<std::string> days;
  std::string lines;
  for (size_t k = 0; k < at.size(); ++k) {
    const size_t i = at[k] - k;
    days.insert(kept_[i].Day);
    lines += RemovedLine(kept_[i].Name);
    removeAt(i);
  }
  appendIndex(lines);
  writeMedia();
  writeLive();
  for (const auto& day : days) {
    if (day.empty()) continue;
    if (days_.Count(day) == 0) {
      options_.Files->Unlink(dir_ + "/" + dayName(cameraName_, day));
    } else {
      writeDay(day);
    }
  }
  return at.size();
}

bool ResolutionArchive::dayOver(const std::string& day) const {
  return day < Today(options_.Clock->Now());
}

std::vector<size_t> ResolutionArchive::dayPositions(const std::string& day) const {
  std::vector<size_t> out;
  const size_t count = days_.Count(day);
  if (count == 0) return out;
  // A day's streams lie together; the running day at the back.
  if (day == days_.Newest()) {
    for (size_t i = kept_.size(); i-- > 0 && out.size() < count;) {
      if (kept_[i].Day == day) out.push_back(i);
    }
    std::reverse(out.begin(), out.end());
  } else {
    for (size_t i = 0; i < kept_.size() && out.size() < count; ++i) {
      if (kept_[i].Day == day) out.push_back(i);
    }
  }
  return out;
}

std::string ResolutionArchive::DayText(const std::string& day) const {
  std::vector<size_t> at = dayPositions(day);
  if (at.empty()) return {};
  std::vector<Listed> streams;
  for (size_t i : at) {
    const KeptStream& s = kept_[i];
    streams.push_back(Listed{s.Name, s.Facts.Duration, s.Facts.Bytes, s.Discontinuity});
  }
  return PlaylistText(PlaylistHead{.MediaSequence = numbers_.First + at.front(),
                                   .DiscontinuitySequence = discontinuitiesBefore(at.front()),
                                   .Type = days_.LostStreams(day) ? "" : "EVENT",
                                   .Ended = dayOver(day),
                                   .Map = {}},
                      streams);
}

size_t ResolutionArchive::windowSize(std::chrono::seconds window) const {
  const double limit = static_cast<double>(window.count());
  // At most as many as periods fit the window (short streams, cut recordings, would otherwise
  // make it long).
  const auto most = static_cast<size_t>(std::max(1.0, std::floor(limit / options_.Duration)));
  std::vector<double> d;
  for (size_t i = kept_.size() - std::min(kept_.size(), most); i < kept_.size(); ++i) {
    d.push_back(kept_[i].Facts.Duration);
  }
  return WindowSize(d, limit, most);
}

std::string ResolutionArchive::windowText(size_t size) const {
  const size_t first = kept_.size() - size;
  return PlaylistText(PlaylistHead{.MediaSequence = numbers_.First + first,
                                   .DiscontinuitySequence = discontinuitiesBefore(first),
                                   .Type = "",
                                   .Ended = false,
                                   .Map = {}},
                      listed(first, kept_.size()));
}

std::string ResolutionArchive::LiveText() const {
  return windowText(windowSize(options_.LiveWindow));
}
std::string ResolutionArchive::MediaText() const {
  return windowText(windowSize(options_.MediaWindow));
}

void ResolutionArchive::report(const support::WriteResult& r, std::string_view what) {
  if (r.Create) log_->Error(fmt::format("Error when creating {}:", what), {Err(*r.Create)});
  if (r.Write) log_->Error(fmt::format("Error when writing to {}:", what), {Err(*r.Write)});
}

void ResolutionArchive::writeMedia() {
  if (kept_.empty()) return;
  support::WriteResult r =
      support::ReplaceFile(*options_.Files, dir_, mediaName(cameraName_), MediaText());
  // The Part's messages for the compatibility playlist.
  if (r.Create) log_->Error("Error when creating a Media Playlist:", {Err(*r.Create)});
  if (r.Write || r.Create) {
    log_->Error("Error when writing to a Media Playlist:", {Err(r.Write ? *r.Write : *r.Create)});
  }
}

void ResolutionArchive::writeDay(const std::string& day) {
  std::string text = DayText(day);
  if (text.empty()) return;
  report(support::ReplaceFile(*options_.Files, dir_, dayName(cameraName_, day), text),
         "a day playlist");
  days_.Written(day, dayOver(day));
}

void ResolutionArchive::writeLive() {
  if (kept_.empty()) return;
  report(support::ReplaceFile(*options_.Files, dir_, liveName(cameraName_), LiveText()),
         "the live playlist");
}

void ResolutionArchive::Tick() {
  for (const auto& day : days_.Running()) {
    if (dayOver(day)) writeDay(day);
  }
}

std::string ResolutionArchive::indexText() const {
  std::string text = IndexHeader(numbers_, kept_.size() + noPicture_.size());
  for (const auto& s : kept_) text += EntryLine(indexEntry(s));
  for (const auto& n : noPicture_) text += NoPictureLine(n);
  return text;
}

void ResolutionArchive::compactIndex() {
  report(
      support::ReplaceFile(*options_.Files, dir_, std::string(kIndexName), GzipMember(indexText())),
      "the playlist index");
  indexAppends_ = 0;
}

void ResolutionArchive::appendIndex(const std::string& lines) {
  if (++indexAppends_ >= kCompactAfter) {
    compactIndex();
    return;
  }
  const std::string path = dir_ + "/" + std::string(kIndexName);
  if (!std::filesystem::exists(path)) {
    compactIndex();
    return;
  }
  if (auto st = support::AppendDurably(*options_.Files, path, dir_, GzipMember(lines)); !st) {
    log_->Error("Error when writing to the playlist index:", {Err(st.error())});
  }
}

std::vector<ArchiveEntry> ResolutionArchive::Entries() const {
  std::vector<ArchiveEntry> out;
  out.reserve(kept_.size());
  for (size_t i = 0; i < kept_.size(); ++i) {
    const KeptStream& s = kept_[i];
    out.push_back(ArchiveEntry{.Name = s.Name,
                               .Start = StartOf(s.Name),
                               .Duration = s.Facts.Duration,
                               .Number = s.Number,
                               .Sequence = numbers_.First + i,
                               .Discontinuity = s.Discontinuity});
  }
  return out;
}

hls::Variant ResolutionArchive::Variant(const std::string& resolution, size_t k,
                                        uint32_t programId) const {
  hls::Variant v = PartVariant(cameraName_, resolution, k, [programId] { return programId; });
  // RFC 8216 §4.3.4.2: the peak segment bit rate of the playlist the variant names, and the
  // mean over every kept stream.
  const size_t window = windowSize(options_.MediaWindow);
  if (uint64_t peak = PeakSegmentBitRate(listed(kept_.size() - window, kept_.size())); peak > 0) {
    v.Bandwidth = peak;
  }
  if (knownSeconds_ > 0) {
    v.AverageBandwidth =
        static_cast<uint64_t>(std::ceil(static_cast<double>(knownBytes_) * 8 / knownSeconds_));
  }
  for (size_t i = kept_.size(); i-- > kept_.size() - window;) {
    if (!kept_[i].Facts.Codecs.empty()) {
      v.Codecs = kept_[i].Facts.Codecs;
      break;
    }
  }
  if (frameRate_ > 0) v.FrameRate = std::round(frameRate_ * 1000) / 1000;
  return v;
}

std::vector<ArchiveEntry> ReadIndexEntries(const std::string& dir, support::FileOps& ops) {
  auto data = support::ReadWhole(ops, dir + "/" + std::string(kIndexName));
  if (!data) return {};
  IndexState state = ParseIndex(GunzipMembers(*data, kIndexLimit));
  std::vector<ArchiveEntry> out;
  for (size_t i = 0; i < state.Entries.size(); ++i) {
    const IndexEntry& e = state.Entries[i];
    out.push_back(ArchiveEntry{.Name = e.Name,
                               .Start = StartOf(e.Name),
                               .Duration = e.Facts.Duration,
                               .Number = e.Number,
                               .Sequence = state.Numbers.First + i,
                               .Discontinuity = e.Discontinuity});
  }
  return out;
}

CameraArchive::CameraArchive(std::string mainPath, std::string cameraName,
                             support::log::LoggerPtr log, ArchiveOptions options)
    : mainPath_(std::move(mainPath)),
      cameraName_(std::move(cameraName)),
      log_(std::move(log)),
      options_(std::move(options)) {}

void CameraArchive::Load(const std::string& resolution) {
  std::lock_guard lock(mu_);
  if (resolutions_.contains(resolution)) return;
  auto r = std::make_unique<ResolutionArchive>(mainPath_ + "/" + cameraName_ + "/" + resolution,
                                               cameraName_, log_, options_);
  r->Load();
  resolutions_[resolution] = std::move(r);
  writeMaster();
}

void CameraArchive::Publish(const std::string& resolution, const std::string& name,
                            const StreamFacts& facts) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return;
  it->second->Publish(name, facts);
  writeMaster();
}

void CameraArchive::RecordNoPicture(const std::string& resolution, const std::string& segmentName) {
  std::lock_guard lock(mu_);
  if (auto it = resolutions_.find(resolution); it != resolutions_.end()) {
    it->second->RecordNoPicture(segmentName);
  }
}

bool CameraArchive::HasNoPicture(const std::string& resolution,
                                 const std::string& segmentName) const {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  return it != resolutions_.end() && it->second->HasNoPicture(segmentName);
}

bool CameraArchive::IsKept(const std::string& resolution, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  return it != resolutions_.end() && it->second->IsKept(name);
}

size_t CameraArchive::Remove(const std::string& resolution, const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return 0;
  size_t n = it->second->Remove(names);
  if (n > 0) writeMaster();
  return n;
}

size_t CameraArchive::RemoveOldest(const std::string& resolution, size_t n) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return 0;
  size_t removed = it->second->RemoveOldest(n);
  if (removed > 0) writeMaster();
  return removed;
}

void CameraArchive::Tick() {
  std::lock_guard lock(mu_);
  for (auto& [name, r] : resolutions_) r->Tick();
}

std::vector<ArchiveEntry> CameraArchive::Entries(const std::string& resolution) const {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  return it == resolutions_.end() ? std::vector<ArchiveEntry>{} : it->second->Entries();
}

bool CameraArchive::With(const std::string& resolution,
                         const std::function<void(ResolutionArchive&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return false;
  fn(*it->second);
  return true;
}

uint32_t CameraArchive::programId(const std::string& resolution) {
  const std::string masterPath = mainPath_ + "/" + cameraName_ + "/Master" + cameraName_ + ".m3u8";
  if (!programIdsRead_) {
    programIdsRead_ = true;
    // The values of the master playlist a previous run wrote, so that a restart keeps them.
    if (auto text = support::ReadWhole(*options_.Files, masterPath)) {
      for (const auto& [uri, id] : ParseProgramIds(*text)) {
        size_t slash = uri.find('/', 2);
        if (!uri.starts_with("./") || slash == std::string::npos) continue;
        for (const auto& [res, r] : resolutions_) {
          if (uri.substr(2, slash - 2) == hls::EscapePathSegment(res)) programIds_[res] = id;
        }
      }
    }
  }
  auto [it, fresh] = programIds_.try_emplace(resolution, 0);
  if (fresh)
    it->second = PartVariant(cameraName_, resolution, 0, options_.Random).ProgramId.value_or(0);
  return it->second;
}

void CameraArchive::writeMaster() {
  hls::MasterPlaylist master;
  size_t k = 0;
  for (const auto& [resolution, r] : resolutions_) {
    master.Variants.push_back(r->Variant(resolution, k++, programId(resolution)));
  }
  if (master.Variants.empty()) return;
  auto text = hls::Encode(master);
  support::WriteResult r;
  if (text) {
    r = support::ReplaceFile(*options_.Files, mainPath_ + "/" + cameraName_,
                             "Master" + cameraName_ + ".m3u8", *text);
  } else {
    r.Create = text.error();
  }
  if (r.Create) log_->Error("Error when creating the Master Playlist:", {Err(*r.Create)});
  if (r.Write || r.Create) {
    log_->Error("Error when writing to a Master Playlist:", {Err(r.Write ? *r.Write : *r.Create)});
  }
}

}  // namespace camcore::gen
