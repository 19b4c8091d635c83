/*
 * Keeps the ordered list of published transport streams of each resolution in memory and mirrors
 * it to disk as a compressed index and as full, per-day and live playlists. Load merges the index
 * with the directory and passes each stream it keeps through append, the step Publish also uses,
 * so numbering, totals and cached text are built in one place. Remove takes the same state apart
 * again. CameraArchive owns one ResolutionArchive per resolution, guards them all with one mutex
 * and rewrites the master playlist after streams come or go. ResolutionArchive takes no lock of
 * its own.
 */
#include "camcore/core/gen/archive.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "camcore/core/gen/M3U8_Gen.h"

namespace camcore::gen {
namespace {

using support::log::Err;
using support::log::Text;

constexpr size_t kPacket = 188;
// Three packets, 564 bytes, are read to judge a stream without loading the whole file.
constexpr size_t kHeadPackets = 3;
// The index is written whole again after this many appended lines (a day of minutes), which
// keeps it near its compressed size.
constexpr size_t kCompactAfter = 1440;
constexpr std::string_view kIndexHeader = "#orv-index\t1";

// One gzip member (RFC 1952) holding text; members appended to a file read back as one stream.
std::string gzipMember(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one; gunzipMembers
  // has to use the same value.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room to
  // finish. The string is cut to the real length afterwards.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The text of every member; what follows a damaged member is lost (appends after a power loss
// may be cut: the streams they named are checked again from the directory).
std::string gunzipMembers(std::string_view data) {
  std::string out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[64 << 10];
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_STREAM_END) {
      // The reset prepares for the next member's header and leaves the input position alone, so
      // reading goes on at the byte after the finished member.
      inflateReset(&z);
    } else if (r != Z_OK) {
      // Keep only the whole lines of the damaged member.
      out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

// Empty fields are kept: "a\t" gives "a" and "", and an empty line gives one empty field, so f[0]
// always exists. The views point into the caller's text, which has to outlive them.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = line.find(sep, start);
    out.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Succeeds only if the whole text is a number. After a false result v may still have been changed:
// "12x" stores 12 and then fails on the "x".
template <typename T>
bool parseNumber(std::string_view s, T& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "DD-MM-YYYY" in the name's second part as "YYYY-MM-DD".
std::string dayOf(std::string_view name) {
  // "14-05-00_01-04-2025_videoFragment_7.ts" gives "2025-04-01". Only the shape is checked, not
  // the range of day or month. An empty result means the stream belongs to no day playlist.
  auto parts = split(name, '_');
  if (parts.size() < 2 || parts[1].size() != 10) return {};
  std::string_view d = parts[1];
  if (d[2] != '-' || d[5] != '-') return {};
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return {};
  }
  return fmt::format("{}-{}-{}", d.substr(6), d.substr(3, 2), d.substr(0, 2));
}

// Uses local time and the same zero-padded form as dayOf, so dayOver can compare the two as plain
// text.
std::string today(const support::Clock& clock) {
  std::tm t = support::LocalTime(clock.Now());
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string mediaName(const std::string& camera) { return "Media" + camera + ".m3u8"; }
std::string dayName(const std::string& camera, const std::string& day) {
  return "Media" + camera + "_" + day + ".m3u8";
}
std::string liveName(const std::string& camera) { return "Live" + camera + ".m3u8"; }

// A name the index can hold on one line of tab-separated fields.
bool indexable(std::string_view name) {
  // A tab would shift the fields after it and a line break would end the record early, so such a
  // name can't be stored.
  return !name.empty() && name.find_first_of("\t\r\n") == std::string_view::npos;
}

// Load picks these fields by position, f[1] for the name up to f[7] for the discontinuity flag, so
// a change of order has to be made in both places.
std::string entryLine(const KeptStream& s) {
  return fmt::format("E\t{}\t{:.6f}\t{}\t{}\t{}\t{}\t{}\n", s.Name, s.Facts.Duration, s.Facts.Bytes,
                     s.Facts.PeakSecondBytes, s.Facts.Frames, s.Facts.Codecs,
                     s.Discontinuity ? 1 : 0);
}

// A stream as the index lists it.
struct Listed {
  std::string Name;
  StreamFacts Facts;
  std::optional<bool> Discontinuity;  // unknown for streams the index lacks
};

}  // namespace

// Checks the sync byte of each complete packet and ignores a partial one at the end: 400 bytes are
// tested at offsets 0 and 188 only. Less than one full packet counts as damaged.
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

// Rebuilds the state in stages: replay the index, compare it with the directory, examine the
// streams the index lacks, then append the result in order and write the playlists. The byte and
// second totals and the maxima are not cleared here, so it is meant to run once per object, which
// CameraArchive::Load ensures.
void ResolutionArchive::Load() {
  support::FileOps& ops = *options_.Files;
  const std::string indexPath = dir_ + "/" + std::string(kIndexName);
  bool hadIndex = false;
  bool changed = false;
  // Indexed streams in index order; a stream listed again replaces nothing.
  std::vector<Listed> indexed;
  // The sequence number of the first indexed stream; UINT64_MAX: not known yet.
  constexpr uint64_t kUnknown = UINT64_MAX;
  uint64_t firstSequence = kUnknown;
  uint64_t discontinuitiesBefore = 0;
  if (auto data = support::ReadWhole(ops, indexPath)) {
    hadIndex = true;
    std::string text = gunzipMembers(*data);
    size_t lines = 0, wholeLines = 0;  // lines since the last header, and how many it announced
    // Records are replayed in file order, each changing the result of those before it: E adds a
    // stream, R takes one out, D sets the discontinuity count and N names a segment without a
    // picture.
    for (std::string_view line : split(text, '\n')) {
      if (line.empty()) continue;
      ++lines;
      auto f = split(line, '\t');
      if (line.starts_with(kIndexHeader) && f.size() >= 5) {
        // A whole index follows.
        indexed.clear();
        noPicture_.clear();
        uint64_t seq = 0, disc = 0;
        firstSequence = parseNumber(f[2].substr(f[2].find('=') + 1), seq) ? seq : kUnknown;
        if (parseNumber(f[3].substr(f[3].find('=') + 1), disc)) discontinuitiesBefore = disc;
        if (!parseNumber(f[4].substr(f[4].find('=') + 1), wholeLines)) wholeLines = 0;
        lines = 0;
        continue;
      } else if (f[0] == "E" && f.size() >= 8) {
        StreamFacts facts;
        // An entry with an unreadable count is skipped. If its file is still on disk, it is
        // examined below like any stream the index lacks.
        if (!parseNumber(f[3], facts.Bytes) || !parseNumber(f[4], facts.PeakSecondBytes) ||
            !parseNumber(f[5], facts.Frames)) {
          continue;
        }
        facts.Duration = std::strtod(std::string(f[2]).c_str(), nullptr);
        facts.Codecs = std::string(f[6]);
        if (f.size() >= 9) facts.FrameRate = std::strtod(std::string(f[8]).c_str(), nullptr);
        if (firstSequence == kUnknown && indexed.empty()) {
          // Numbering starts at the first stream's file number, as when it was published.
          firstSequence =
              static_cast<uint64_t>(std::max<int64_t>(getNumber(f[1], support::log::Discard()), 0));
        }
        indexed.push_back(Listed{std::string(f[1]), std::move(facts), f[7] == "1"});
      } else if (f[0] == "R" && f.size() >= 2) {
        auto it = std::find_if(indexed.begin(), indexed.end(),
                               [&](const auto& e) { return e.Name == f[1]; });
        // With streams numbered 7, 8 and 9, removing the first moves the start to 8, so the others
        // keep their numbers. Removing the one in the middle leaves the start at 7. The test
        // against end() covers an empty list, where begin() equals end().
        if (it == indexed.begin() && it != indexed.end() && firstSequence != kUnknown) {
          ++firstSequence;  // dropped from the front: the numbers of the rest stay
        }
        if (it != indexed.end()) indexed.erase(it);
      } else if (f[0] == "D" && f.size() >= 2) {
        parseNumber(f[1], discontinuitiesBefore);
      } else if (f[0] == "N" && f.size() >= 2) {
        noPicture_.insert(std::string(f[1]));
      }
    }
    indexAppends_ = lines > wholeLines ? lines - wholeLines : 0;
  } else if (!std::filesystem::exists(indexPath)) {
    changed = true;
  } else {
    log_->Error("Error when reading the playlist index:", {Err(data.error())});
    changed = true;
  }

  std::vector<std::string> names = StringDirEntryList(dir_, "ts", log_);
  std::set<std::string> onDisk(names.begin(), names.end());
  std::set<std::string> inIndex;
  for (const auto& e : indexed) inIndex.insert(e.Name);

  // Durations of an older playlist, for streams listed before there was an index.
  std::map<std::string, double> listed;
  bool listedRead = false;
  // The old playlist is read at most once, and only when some stream is missing from the index.
  auto listedDuration = [&](const std::string& name) -> std::optional<double> {
    if (!listedRead) {
      listedRead = true;
      if (auto text = support::ReadWhole(ops, dir_ + "/" + mediaName(cameraName_))) {
        double d = 0;
        for (std::string_view line : split(*text, '\n')) {
          if (line.starts_with("#EXTINF:")) {
            // strtod stops at the comma, so "#EXTINF:60.000," gives 60. The value is held until
            // the "./" line that follows names its file.
            d = std::strtod(std::string(line.substr(8)).c_str(), nullptr);
          } else if (line.starts_with("./")) {
            listed[std::string(line.substr(2))] = d;
          }
        }
      }
    }
    // The playlist lists escaped names, so the name from disk has to be escaped the same way to
    // match.
    auto it = listed.find(hls::EscapePathSegment(name));
    if (it == listed.end()) return std::nullopt;
    return it->second;
  };

  // The kept list: indexed streams still on disk, then the others in file number order.
  std::vector<Listed> kept;
  // If the first two of five indexed streams are gone, the start rises by two and their
  // discontinuities are added to the count. A stream missing after one that was kept changes
  // neither.
  for (auto& e : indexed) {
    if (onDisk.contains(e.Name)) {
      kept.push_back(std::move(e));
    } else {
      // Gone while the reader was stopped: dropped from the front, the numbers of the rest stay.
      changed = true;
      if (kept.empty() && firstSequence != kUnknown) {
        ++firstSequence;
        discontinuitiesBefore += e.Discontinuity.value_or(false);
      }
    }
  }
  if (!kept.empty()) kept.front().Discontinuity = kept.front().Discontinuity.value_or(false);
  std::vector<Listed> unindexed;
  for (const auto& name : names) {
    if (inIndex.contains(name)) continue;
    changed = true;
    const std::string path = dir_ + "/" + name;
    auto head = support::ReadHead(ops, path, kHeadPackets * kPacket);
    if (!head || !StreamHeadParses(*head)) {
      // Cutting three characters removes ".ts". If the .tavex segment of the same name is still
      // there, the stream can be made again, so the damaged file is deleted; without it the file
      // stays but is not listed.
      std::string base = name.substr(0, name.size() - 3);
      if (std::filesystem::exists(dir_ + "/" + base + ".tavex")) {
        log_->Warn("Damaged transport stream is converted again:", {Text("filename", name)});
        ops.Unlink(path);
      } else {
        log_->Warn("Damaged transport stream is not published:", {Text("filename", name)});
      }
      continue;
    }
    StreamFacts facts;
    if (auto d = listedDuration(name)) {
      facts.Duration = *d;
      // The value 1 passes the picture check below, yet stays under the two frames append needs to
      // work out a frame rate, so no false rate results.
      facts.Frames = 1;  // listed before: it had pictures
      std::error_code ec;
      facts.Bytes = std::filesystem::file_size(path, ec);
    } else if (auto whole = support::ReadWhole(ops, path)) {
      facts = ScanTransportStream(*whole);
    }
    if (facts.Frames == 0) {
      log_->Warn("Transport stream without a picture is not published:", {Text("filename", name)});
      continue;
    }
    unindexed.push_back(Listed{name, std::move(facts), std::nullopt});
  }
  // Streams the index lacks normally come after it (published just before a stop); otherwise
  // the list is put in file number order again.
  if (!unindexed.empty() && !kept.empty()) {
    auto pos = [&](const std::string& n) {
      return std::find(names.begin(), names.end(), n) - names.begin();
    };
    // Only the first unindexed stream needs comparing, as both lists are looked up in file number
    // order. With 5 and 6 kept, a new 7 just follows, while a new 4 forces a full sort. Neighbours
    // change then, so the stored discontinuity flags are dropped and append works them out again.
    if (pos(unindexed.front().Name) < pos(kept.back().Name)) {
      for (auto& u : unindexed) kept.push_back(std::move(u));
      unindexed.clear();
      std::sort(kept.begin(), kept.end(),
                [&](const auto& a, const auto& b) { return pos(a.Name) < pos(b.Name); });
      for (auto& k : kept) k.Discontinuity.reset();
    }
  }
  for (auto& u : unindexed) kept.push_back(std::move(u));

  kept_.clear();
  keptNames_.clear();
  days_.clear();
  dayBodies_.clear();
  mediaBody_.clear();
  mediaLineSizes_.clear();
  discontinuities_ = discontinuitiesBefore;
  // Without a known start sequenced_ stays as it was, and append takes the number from the first
  // stream.
  if (firstSequence != kUnknown) {
    nextSequence_ = firstSequence;
    sequenced_ = true;
  }
  for (auto& k : kept) append(k.Name, k.Facts, k.Discontinuity);

  if (changed) compactIndex();
  writeMedia();
  writeLive();
  std::set<std::string> toWrite;
  // If the list may differ from what the day playlists say, all of them are written. Otherwise the
  // newest day is enough: writing it adds the end tag if the day is over, or puts it in openDays_
  // for Tick to finish later.
  if (!hadIndex || changed) {
    for (const auto& [day, seqs] : days_) toWrite.insert(day);
  } else if (!days_.empty()) {
    toWrite.insert(days_.rbegin()->first);
  }
  for (const auto& day : toWrite) writeDay(day);
}

// Puts one stream at the end of the list and updates everything derived from it. A given
// discontinuity is taken over; without one it follows from the file numbers, so 7 after 5 is
// marked and the first stream in the list is not.
void ResolutionArchive::append(const std::string& name, const StreamFacts& facts,
                               std::optional<bool> discontinuity) {
  KeptStream s;
  s.Name = name;
  s.Number = getNumber(name, log_);
  // Numbering starts at the file number of the first stream, so a list beginning with file 7 has
  // media sequence 7. After that it counts by one, even across gaps in the file numbers.
  if (!sequenced_) {
    nextSequence_ = static_cast<uint64_t>(std::max<int64_t>(s.Number, 0));
    sequenced_ = true;
  }
  s.Sequence = nextSequence_++;
  // A new writer session restarts its timestamps (RFC 8216 §6.2.1).
  s.Discontinuity = discontinuity.value_or(!kept_.empty() && kept_.back().Number + 1 != s.Number);
  // Stored before the stream's own flag is added, because a playlist starting here still shows
  // that tag and must count only the earlier ones.
  s.DiscontinuitiesBefore = discontinuities_;
  discontinuities_ += s.Discontinuity;
  s.Day = dayOf(name);
  s.Facts = facts;
  if (s.Facts.Duration <= 0) s.Facts.Duration = options_.Duration;
  // Rounded up, so 59.2 seconds gives 60. It only grows: removing the longest stream doesn't lower
  // it.
  targetDuration_ = std::max(targetDuration_, static_cast<uint64_t>(std::ceil(s.Facts.Duration)));
  if (!s.Day.empty()) days_[s.Day].push_back(s.Sequence);
  std::string line = entryText(s);
  // One size per kept stream, in the same order. dropFront relies on it to cut exactly the first
  // entry from mediaBody_.
  mediaLineSizes_.push_back(line.size());
  mediaBody_ += line;
  // Only a day text that was already built is extended; DayText builds a missing one from the list
  // when it is needed.
  if (auto it = dayBodies_.find(s.Day); it != dayBodies_.end()) it->second += line;
  // Streams of unknown size or length are left out of both sums, so they can't distort the mean
  // bandwidth.
  if (facts.Bytes > 0 && facts.Duration > 0) {
    knownBytes_ += facts.Bytes;
    knownSeconds_ += facts.Duration;
  }
  peakSecondBytes_ = std::max(peakSecondBytes_, facts.PeakSecondBytes);
  // RFC 8216 §4.3.4.2: the maximum frame rate of the variant.
  if (facts.FrameRate > 0) {
    frameRate_ = std::max(frameRate_, facts.FrameRate);
  } else if (facts.Frames >= 2 && facts.Duration > 0) {
    frameRate_ = std::max(frameRate_, static_cast<double>(facts.Frames) / facts.Duration);
  }
  keptNames_.insert(s.Name);
  kept_.push_back(std::move(s));
}

std::string ResolutionArchive::entryText(const KeptStream& s) const {
  auto text = hls::EncodeSegment(hls::MediaSegment{
      .Uri = "./" + hls::EscapePathSegment(s.Name),
      .Duration = s.Facts.Duration,
      .Title = "",
      .Discontinuity = s.Discontinuity,
  });
  // A segment that can't be encoded gives empty text. Its recorded size is then 0, so mediaBody_
  // and mediaLineSizes_ still agree.
  return text ? *text : std::string();
}

// Names already kept are ignored, so publishing twice is harmless. The index is written before the
// playlists: after a stop in between, Load finds the stream there and writes the media and live
// playlists again.
void ResolutionArchive::Publish(const std::string& name, const StreamFacts& facts) {
  if (!indexable(name) || IsKept(name)) return;
  append(name, facts, std::nullopt);
  appendIndex(entryLine(kept_.back()));
  writeMedia();
  if (!kept_.back().Day.empty()) writeDay(kept_.back().Day);
  writeLive();
}

void ResolutionArchive::RecordNoPicture(const std::string& segmentName) {
  // insert reports whether the name is new, so each segment is logged and written to the index
  // once.
  if (!indexable(segmentName) || !noPicture_.insert(segmentName).second) return;
  log_->Warn("Segment gave no picture, not published:", {Text("filename", segmentName)});
  appendIndex("N\t" + segmentName + "\n");
}

bool ResolutionArchive::HasNoPicture(const std::string& segmentName) const {
  return noPicture_.contains(segmentName);
}

bool ResolutionArchive::IsKept(const std::string& name) const { return keptNames_.contains(name); }

size_t ResolutionArchive::RemoveOldest(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n && i < kept_.size(); ++i) names.push_back(kept_[i].Name);
  return Remove(names);
}

// Takes streams out of the list, the index and the playlists and returns how many were found;
// names not kept are ignored. The stream files stay on disk, and one left there is picked up again
// by the next Load. A run at the front is handled apart because it only cuts the start of the
// cached text, while a removal further in needs that text rebuilt.
size_t ResolutionArchive::Remove(const std::vector<std::string>& names) {
  std::set<std::string> gone(names.begin(), names.end());
  std::set<std::string> days;
  size_t front = 0;
  while (front < kept_.size() && gone.contains(kept_[front].Name)) ++front;
  std::string lines;
  for (size_t i = 0; i < front; ++i) {
    lines += "R\t" + kept_[i].Name + "\n";
    days.insert(kept_[i].Day);
  }
  dropFront(front);
  // Streams further in: taken out, the numbers of the rest kept.
  size_t inner = 0;
  for (size_t i = 0; i < kept_.size();) {
    if (!gone.contains(kept_[i].Name)) {
      ++i;
      continue;
    }
    lines += "R\t" + kept_[i].Name + "\n";
    days.insert(kept_[i].Day);
    if (!kept_[i].Day.empty()) {
      std::erase(days_[kept_[i].Day], kept_[i].Sequence);
      removedFrom_.insert(kept_[i].Day);
      // The cached day text still holds the removed entry, so it is thrown away and DayText builds
      // it again.
      dayBodies_.erase(kept_[i].Day);
    }
    const KeptStream& s = kept_[i];
    if (s.Facts.Bytes > 0 && s.Facts.Duration > 0) {
      // The limits keep the unsigned byte count from wrapping and the seconds from falling below
      // zero through rounding.
      knownBytes_ -= std::min(knownBytes_, s.Facts.Bytes);
      knownSeconds_ = std::max(0.0, knownSeconds_ - s.Facts.Duration);
    }
    keptNames_.erase(kept_[i].Name);
    // Erasing moves the next stream to position i, so i is not advanced. Both containers must lose
    // the same position to stay in step.
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    mediaLineSizes_.erase(mediaLineSizes_.begin() + static_cast<std::ptrdiff_t>(i));
    ++inner;
  }
  if (inner > 0) {
    mediaBody_.clear();
    for (const auto& s : kept_) mediaBody_ += entryText(s);
  }
  if (front + inner == 0) return 0;
  if (!kept_.empty()) {
    // On replay an R line moves only the sequence number, so the discontinuity count of the new
    // first stream is stated in a line of its own.
    lines += fmt::format("D\t{}\n", kept_.front().DiscontinuitiesBefore);
  }
  appendIndex(lines);
  writeMedia();
  writeLive();
  for (const auto& day : days) {
    if (day.empty()) continue;
    auto it = days_.find(day);
    // A day without streams loses its playlist file and its place in openDays_; a day with some
    // left is written again.
    if (it != days_.end() && it->second.empty()) {
      days_.erase(it);
      openDays_.erase(day);
      options_.Files->Unlink(dir_ + "/" + dayName(cameraName_, day));
    } else {
      writeDay(day);
    }
  }
  return front + inner;
}

// Undoes append for the n oldest streams; n must not exceed the length of the list. The reference
// s points into the front element, so pop_front has to come last.
void ResolutionArchive::dropFront(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const KeptStream& s = kept_.front();
    if (s.Facts.Bytes > 0 && s.Facts.Duration > 0) {
      knownBytes_ -= std::min(knownBytes_, s.Facts.Bytes);
      knownSeconds_ = std::max(0.0, knownSeconds_ - s.Facts.Duration);
    }
    if (!s.Day.empty()) {
      auto& seqs = days_[s.Day];
      std::erase(seqs, s.Sequence);
      removedFrom_.insert(s.Day);
      dayBodies_.erase(s.Day);
    }
    mediaBody_.erase(0, mediaLineSizes_.front());
    mediaLineSizes_.pop_front();
    keptNames_.erase(kept_.front().Name);
    kept_.pop_front();
  }
}

// Gives the sequence numbers for a playlist starting at position first, plus up to count entries.
// A count of 0 gives just the header values, to which the callers add entry text themselves. A
// start past the end uses the numbers the next stream would get.
hls::MediaPlaylist ResolutionArchive::window(size_t first, size_t count) const {
  hls::MediaPlaylist p;
  if (first < kept_.size()) {
    p.MediaSequence = kept_[first].Sequence;
    p.DiscontinuitySequence = kept_[first].DiscontinuitiesBefore;
  } else {
    p.MediaSequence = nextSequence_;
    p.DiscontinuitySequence = discontinuities_;
  }
  for (size_t i = first; i < first + count && i < kept_.size(); ++i) {
    const KeptStream& s = kept_[i];
    p.Segments.push_back(hls::MediaSegment{
        .Uri = "./" + hls::EscapePathSegment(s.Name),
        .Duration = s.Facts.Duration,
        .Title = "",
        .Discontinuity = s.Discontinuity,
    });
  }
  return p;
}

size_t ResolutionArchive::indexOf(uint64_t sequence) const {
  // Sequence numbers increase along the list; removals further in leave holes.
  auto it = std::lower_bound(kept_.begin(), kept_.end(), sequence,
                             [](const KeptStream& s, uint64_t v) { return s.Sequence < v; });
  return static_cast<size_t>(it - kept_.begin());
}

bool ResolutionArchive::dayOver(const std::string& day) const {
  // Text order is date order for "YYYY-MM-DD": "2025-04-01" is less than "2025-04-02". An equal
  // date is still running.
  return day < today(*options_.Clock);
}

// Empty for a day without streams, which makes writeDay write nothing. The entries come from the
// cache in dayBodies_, filled here on first use, extended by append and dropped on removal. Header
// and end tag are made anew each time, as they depend on the current state and date.
std::string ResolutionArchive::DayText(const std::string& day) const {
  auto it = days_.find(day);
  if (it == days_.end() || it->second.empty()) return {};
  hls::MediaPlaylist p = window(indexOf(it->second.front()), 0);
  // EVENT promises only appends; a day that lost minutes at its front is a plain playlist.
  if (!removedFrom_.contains(day)) p.PlaylistType = "EVENT";
  std::string text = hls::EncodeHeader(p, targetDuration_);
  auto [body, made] = dayBodies_.try_emplace(day);
  if (made) {
    for (uint64_t seq : it->second) {
      size_t i = indexOf(seq);
      if (i < kept_.size() && kept_[i].Sequence == seq) body->second += entryText(kept_[i]);
    }
  }
  text += body->second;
  if (dayOver(day)) text += "#EXT-X-ENDLIST\n";
  return text;
}

std::string ResolutionArchive::LiveText() const {
  // The newest streams that fit the window, at most as many as periods fit it (short streams,
  // cut recordings, would otherwise make it long).
  const double limit = static_cast<double>(options_.LiveWindow.count());
  // A window of 300 seconds and a nominal 60 allow five streams. Five cut recordings of 10 seconds
  // each also fill it, though they last only 50. At least one is always allowed.
  const size_t most = static_cast<size_t>(std::max(1.0, std::floor(limit / options_.Duration)));
  size_t first = kept_.size();
  double total = 0;
  // Walks back from the newest stream. That one is taken even if it alone exceeds the window, so
  // the playlist isn't empty while streams are kept.
  while (first > 0 && kept_.size() - first < most &&
         (first == kept_.size() || total + kept_[first - 1].Facts.Duration <= limit)) {
    total += kept_[first - 1].Facts.Duration;
    --first;
  }
  hls::MediaPlaylist p = window(first, 0);
  std::string text = hls::EncodeHeader(p, targetDuration_);
  for (size_t i = first; i < kept_.size(); ++i) text += entryText(kept_[i]);
  return text;
}

void ResolutionArchive::report(const support::WriteResult& r, std::string_view what) {
  if (r.Create) log_->Error(fmt::format("Error when creating {}:", what), {Err(*r.Create)});
  if (r.Write) log_->Error(fmt::format("Error when writing to {}:", what), {Err(*r.Write)});
}

// Only the header is encoded here; the entries come from mediaBody_, which append and Remove keep
// in step with the list. With no streams nothing is written and an existing file stays as it is.
void ResolutionArchive::writeMedia() {
  if (kept_.empty()) return;
  const std::string header = hls::EncodeHeader(window(0, 0), targetDuration_);
  support::WriteResult r =
      support::ReplaceFile(*options_.Files, dir_, mediaName(cameraName_), {header, mediaBody_});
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
  // openDays_ holds the days whose playlist was last written without an end tag, which are the
  // ones Tick has to watch.
  if (dayOver(day)) {
    openDays_.erase(day);
  } else {
    openDays_.insert(day);
  }
}

void ResolutionArchive::writeLive() {
  if (kept_.empty()) return;
  report(support::ReplaceFile(*options_.Files, dir_, liveName(cameraName_), LiveText()),
         "the live playlist");
}

// Ends the playlist of a day that has passed even if no new stream arrives. The days are collected
// first because writeDay erases from openDays_, which must not happen while looping over it.
void ResolutionArchive::Tick() {
  std::vector<std::string> ended;
  for (const auto& day : openDays_) {
    if (dayOver(day)) ended.push_back(day);
  }
  for (const auto& day : ended) writeDay(day);
}

std::string ResolutionArchive::indexText() const {
  // Before the first stream the numbering is not known yet: it starts at its file number.
  std::string first = kept_.empty() ? (sequenced_ ? std::to_string(nextSequence_) : "-")
                                    : std::to_string(kept_.front().Sequence);
  std::string text =
      fmt::format("{}\tfirst={}\tdiscontinuities={}\n", kIndexHeader, first,
                  kept_.empty() ? discontinuities_ : kept_.front().DiscontinuitiesBefore);
  // The E lines follow the order of the list, which Load takes over as it stands.
  for (const auto& s : kept_) text += entryLine(s);
  for (const auto& n : noPicture_) text += "N\t" + n + "\n";
  return text;
}

void ResolutionArchive::compactIndex() {
  report(
      support::ReplaceFile(*options_.Files, dir_, std::string(kIndexName), gzipMember(indexText())),
      "the playlist index");
  indexAppends_ = 0;
}

// Callers must change the lists in memory first: when the index is written whole instead, it is
// built from them and the lines passed in are not used. The counter rises once per call, however
// many lines it brings.
void ResolutionArchive::appendIndex(const std::string& lines) {
  if (++indexAppends_ >= kCompactAfter) {
    compactIndex();
    return;
  }
  const std::string path = dir_ + "/" + std::string(kIndexName);
  // Appending to a missing file would give an index with only the newest lines, so the whole state
  // is written.
  if (!std::filesystem::exists(path)) {
    compactIndex();
    return;
  }
  if (auto st = support::AppendDurably(*options_.Files, path, dir_, gzipMember(lines)); !st) {
    log_->Error("Error when writing to the playlist index:", {Err(st.error())});
  }
}

// Starts from the fixed values and replaces those that have been measured, so a resolution without
// streams still gets a usable variant.
hls::Variant ResolutionArchive::Variant(const std::string& resolution, size_t k,
                                        const std::function<uint32_t()>& random) const {
  hls::Variant v = PartVariant(cameraName_, resolution, k, random);
  // RFC 8216 §4.3.4.2: the peak over the published streams, and their mean.
  if (peakSecondBytes_ > 0) v.Bandwidth = peakSecondBytes_ * 8;
  if (knownSeconds_ > 0) {
    v.AverageBandwidth =
        static_cast<uint64_t>(std::ceil(static_cast<double>(knownBytes_) * 8 / knownSeconds_));
  }
  // The search runs from the newest stream back, so a change of encoder settings shows as soon as
  // a stream with known codecs is published.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (!it->Facts.Codecs.empty()) {
      v.Codecs = it->Facts.Codecs;
      break;
    }
  }
  // Rounded to three decimals: 23.97602 becomes 23.976.
  if (frameRate_ > 0) v.FrameRate = std::round(frameRate_ * 1000) / 1000;
  return v;
}

CameraArchive::CameraArchive(std::string mainPath, std::string cameraName,
                             support::log::LoggerPtr log, ArchiveOptions options)
    : mainPath_(std::move(mainPath)),
      cameraName_(std::move(cameraName)),
      log_(std::move(log)),
      options_(std::move(options)) {}

// Does nothing for a resolution already loaded. The archive is loaded fully before it enters the
// map, so the master playlist never lists one that is half built.
void CameraArchive::Load(const std::string& resolution) {
  std::lock_guard lock(mu_);
  if (resolutions_.contains(resolution)) return;
  auto r = std::make_unique<ResolutionArchive>(mainPath_ + "/" + cameraName_ + "/" + resolution,
                                               cameraName_, log_, options_);
  r->Load();
  resolutions_[resolution] = std::move(r);
  writeMaster();
}

// A resolution that was not loaded is ignored. The master is written after the stream is added,
// since peak, mean, codecs and frame rate may have changed with it.
void CameraArchive::Publish(const std::string& resolution, const std::string& name,
                            const StreamFacts& facts) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return;
  it->second->Publish(name, facts);
  writeMaster();
}

// The master playlist is left alone here, as a segment without a picture changes no variant.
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
  // Nothing removed means no variant has changed, so the master isn't rewritten.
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

// Runs fn with the mutex held, so the reference is meant for use during the call only. False means
// the resolution isn't loaded and fn was not called. The master isn't rewritten afterwards:
// changes made by fn reach it with the next write.
bool CameraArchive::With(const std::string& resolution,
                         const std::function<void(ResolutionArchive&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return false;
  fn(*it->second);
  return true;
}

// Callers hold mu_. The position k of a resolution in the map decides its default bandwidth until
// a peak is known.
void CameraArchive::writeMaster() {
  hls::MasterPlaylist master;
  size_t k = 0;
  for (const auto& [resolution, r] : resolutions_) {
    master.Variants.push_back(r->Variant(resolution, k++, options_.Random));
  }
  if (master.Variants.empty()) return;
  auto text = hls::Encode(master);
  support::WriteResult r;
  if (text) {
    r = support::ReplaceFile(*options_.Files, mainPath_ + "/" + cameraName_,
                             "Master" + cameraName_ + ".m3u8", *text);
  } else {
    // A failed encoding is stored as a creation error, so it is logged in the same way as a file
    // that couldn't be created.
    r.Create = text.error();
  }
  if (r.Create) log_->Error("Error when creating the Master Playlist:", {Err(*r.Create)});
  if (r.Write || r.Create) {
    log_->Error("Error when writing to a Master Playlist:", {Err(r.Write ? *r.Write : *r.Create)});
  }
}

}  // namespace camcore::gen
