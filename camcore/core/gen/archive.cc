/*
 * Keeps the list of published streams per resolution and derives from it the index, the window,
 * day and live playlists and the master playlist. ResolutionArchive holds one list in three
 * consecutive parts: front_ (oldest, in memory), the unread lines of the cold file, and kept_
 * (newest); a position counts through all three. Load() rebuilds the list from the index and the
 * directory and has to come first. Publish() and Remove() then change memory, the index and the
 * playlists, in that order. CameraArchive owns one such list per resolution, works under mu_ and
 * rewrites the master playlist after loading, publishing or removing.
 */
#include "camcore/core/gen/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "camcore/core/gen/M3U8_Gen.h"
#include "media/mpegts/duration.h"

namespace camcore::gen {
namespace {

using support::log::Err;
using support::log::Text;

// Packet size of an MPEG transport stream, as fixed by the standard.
constexpr size_t kPacket = 188;
// measure() checks the sync byte of this many packets, so it reads 564 bytes of a stream.
constexpr size_t kHeadPackets = 3;
// An unmeasured stream is read at its two ends only: enough for the first and last PTS.
constexpr size_t kEndBytes = 64 << 10;
// The index is written whole again after this many appended lines (a day of minutes), which
// keeps it near its compressed size.
constexpr size_t kCompactAfter = 1440;
// Streams moved to the cold file, or read back from it, at once.
constexpr size_t kColdBatch = 64;
// Bytes per read of the cold file; a line longer than this is put together from several reads.
constexpr size_t kColdChunk = 64 << 10;
// An index that inflates past this is damaged (a month of minutes is a few MB).
constexpr size_t kIndexLimit = 256 << 20;

std::string mediaName(const std::string& camera) { return "Media" + camera + ".m3u8"; }
std::string dayName(const std::string& camera, const std::string& day) {
  return "Media" + camera + "_" + day + ".m3u8";
}
std::string liveName(const std::string& camera) { return "Live" + camera + ".m3u8"; }

// The day is not stored: keptStream() derives it from the name again.
IndexEntry indexEntry(const KeptStream& s) {
  return IndexEntry{
      .Name = s.Name, .Number = s.Number, .Facts = s.Facts, .Discontinuity = s.Discontinuity};
}

KeptStream keptStream(IndexEntry e) {
  KeptStream s{.Name = std::move(e.Name),
               .Number = e.Number,
               .Discontinuity = e.Discontinuity,
               .Day = {},
               .Facts = std::move(e.Facts)};
  // Taken from s, because e.Name has been moved from by now.
  s.Day = DayOf(s.Name);
  return s;
}

// How many streams at most a window of that length lists (short streams, cut recordings, would
// otherwise make it long).
size_t windowMost(std::chrono::seconds window, double period) {
  // A window of 3600 s with a 60 s period gives 60; one of 30 s gives floor(0.5) = 0, raised to 1
  // so that a window has room for the newest stream.
  return static_cast<size_t>(
      std::max(1.0, std::floor(static_cast<double>(window.count()) / period)));
}

// How long a stream plays, from its two ends; Frames is 1 when a picture time was found.
StreamFacts measureEnds(support::FileOps& ops, const std::string& path) {
  // Frames stays 0 on each failure below, which measure() takes as "do not publish".
  StreamFacts f;
  int fd = ops.Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return f;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kEndBytes));
    std::vector<uint8_t> head(n), tail(n);
    // For 100000 bytes, n is 65536 and the tail starts at 34464, so the two parts overlap; up to
    // 65536 bytes both hold the whole file. StreamDuration() is given the offset to place the
    // tail.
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

// True when at least one whole packet is there and each whole packet starts with the sync byte.
// With 400 bytes, offsets 0 and 188 are checked and the 24 bytes left over are ignored.
bool StreamHeadParses(std::string_view head) {
  if (head.size() < kPacket) return false;
  // Muxers differ in the table they send first (ours the PAT, ffmpeg's the SDT); every packet
  // starts with the sync byte.
  for (size_t at = 0; at + kPacket <= head.size(); at += kPacket) {
    if (static_cast<uint8_t>(head[at]) != 0x47) return false;
  }
  return true;
}

// Touches no file: the list stays empty until Load().
ResolutionArchive::ResolutionArchive(std::string dir, std::string cameraName,
                                     support::log::LoggerPtr log, ArchiveOptions options)
    : dir_(std::move(dir)),
      cameraName_(std::move(cameraName)),
      log_(std::move(log)),
      options_(std::move(options)) {}

// Builds the list in steps that depend on their order: entries whose file is gone leave, damaged
// ones are measured again, and streams missing from the index are measured and go behind the
// indexed ones. The index is written whole only if one of these steps changed something.
void ResolutionArchive::Load() {
  IndexState state;
  const bool hadIndex = readIndex(state);
  bool changed = !hadIndex || !state.Damaged.empty();
  std::vector<std::string> names = StringDirEntryList(dir_, "ts", log_);
  for (auto& n : StringDirEntryList(dir_, "m4s", log_)) names.push_back(std::move(n));
  changed |= dropGone(state, std::set<std::string>(names.begin(), names.end()));
  remeasure(state);
  std::set<std::string> indexed;
  for (const auto& e : state.Entries) indexed.insert(e.Name);
  // Has to run before writeMedia() below, since it may take durations from the media playlist that
  // is still on disk.
  std::vector<KeptStream> more = measureUnindexed(names, indexed);
  changed |= !more.empty();
  // Set before insert(), which appends with these numbers; by now they include the removals made
  // in dropGone() and remeasure().
  numbers_ = state.Numbers;
  noPicture_ = std::move(state.NoPicture);
  // Carried over, so that restarts do not put off the next whole write of the index.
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
  // Last, while the playlists above could still be built from kept_ alone. install() left no cold
  // lines, so this starts the cold file anew.
  spill(true);
}

// False means that there is no usable index, and Load() then measures what it finds. A missing
// index is normal and is not logged; one that exists but cannot be read is.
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
    // The next entry slides into place i, so i is not advanced.
    RemoveEntry(state.Entries, state.Numbers, i);
    changed = true;
  }
  return changed;
}

// Damaged entries are measured again in their place, or leave by the rules of a removal.
void ResolutionArchive::remeasure(IndexState& state) {
  if (state.Damaged.empty()) return;
  // Empty on purpose: with no listed duration to fall back on, measure() has to read the file
  // itself.
  const std::map<std::string, double> none;
  for (size_t i = 0; i < state.Entries.size();) {
    IndexEntry& e = state.Entries[i];
    // A positive duration marks an entry as sound; the others are the ones to measure.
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

// Measures the streams on disk that the index does not know. They come back in the order of names,
// which is also the order in which Load() appends them.
std::vector<KeptStream> ResolutionArchive::measureUnindexed(const std::vector<std::string>& names,
                                                            const std::set<std::string>& indexed) {
  std::vector<KeptStream> out;
  std::map<std::string, double> durations;
  bool durationsRead = false;
  for (const auto& name : names) {
    // An fMP4 stream is known only from its index entry: it is no transport stream to measure.
    if (indexed.contains(name) || !Indexable(name) || name.ends_with(".m4s")) continue;
    // The old playlist is read at most once, and not at all when the index covers the directory.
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

// Facts of one stream, or nothing if it must not be published. A stream with a damaged head is
// deleted when a .tavex file with the same base name lies beside it, otherwise it is left on disk.
// A duration found in old spares reading the two ends of the file.
std::optional<StreamFacts> ResolutionArchive::measure(const std::string& name,
                                                      const std::map<std::string, double>& old) {
  support::FileOps& ops = *options_.Files;
  const std::string path = dir_ + "/" + name;
  auto head = support::ReadHead(ops, path, kHeadPackets * kPacket);
  if (!head || !StreamHeadParses(*head)) {
    // Cuts off the three characters of ".ts": "12.ts" becomes "12".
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
    // Zero means unknown: such a stream stays out of the sums for the average bit rate.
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

// Replaces the whole list and recounts what is derived from it: days, tags, number order and the
// known sums. Everything goes to kept_ at first; spill() moves the older part out later. numbers_
// is not touched, the caller has set it.
void ResolutionArchive::install(std::deque<IndexEntry> entries) {
  kept_.clear();
  front_.clear();
  coldAt_ = 0;
  coldLines_ = 0;
  days_.Clear();
  tags_ = 0;
  inNumberOrder_ = true;
  knownBytes_ = 0;
  knownSeconds_ = 0;
  for (auto& e : entries) {
    KeptStream s = keptStream(std::move(e));
    if (!s.Day.empty()) days_.Add(s.Day);
    // tags_ is the number of listed streams, in all three parts, whose Discontinuity is set;
    // insert() and removeAt() keep it so.
    tags_ += s.Discontinuity;
    // Bytes and seconds are summed for the same streams only, or the average bit rate would divide
    // by time whose size is unknown.
    if (s.Facts.Bytes > 0) {
      knownBytes_ += s.Facts.Bytes;
      knownSeconds_ += s.Facts.Duration;
    }
    if (s.Facts.FrameRate > 0) frameRate_ = std::max(frameRate_, s.Facts.FrameRate);
    // One step back in the numbers is enough to give up binary search in kept_; the flag is set
    // again only by install().
    if (!kept_.empty() && s.Number < kept_.back().Number) inNumberOrder_ = false;
    kept_.push_back(std::move(s));
  }
}

// Adds a stream at the back of the list and updates the sums, but writes nothing; the callers
// write the index and playlists.
void ResolutionArchive::insert(KeptStream s) {
  // Has to come first: the duration is added to knownSeconds_ and is the divisor of the frame rate
  // below. Out of range facts get the nominal duration.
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
  // Read from the list, since s was moved and AppendEntry() may have set the tag.
  tags_ += kept_.back().Discontinuity;
}

// The stream at position i, loading cold lines if it lies among them. At least kColdBatch lines
// are taken at once, so walking from the front does not open the file for each stream: with front_
// empty, at(0) loads 64. Loading moves streams from the cold part to front_, which leaves their
// positions as they were.
KeptStream& ResolutionArchive::at(size_t i) {
  if (i >= front_.size() && i < front_.size() + coldLines_) {
    loadFront(std::max(i + 1, front_.size() + kColdBatch));
  }
  if (i < front_.size()) return front_[i];
  if (i >= Size()) {
    none_ = KeptStream{};  // the cold file could not be read: what it held is left out
    return none_;
  }
  return kept_[i - front_.size() - coldLines_];
}

// The rules of RemoveEntry over the three parts of the list.
void ResolutionArchive::removeAt(size_t i) {
  const KeptStream& s = at(i);
  if (i >= Size()) return;
  if (s.Facts.Bytes > 0) {
    // The sum is unsigned: the min keeps it from wrapping below zero.
    knownBytes_ -= std::min(knownBytes_, s.Facts.Bytes);
    knownSeconds_ = std::max(0.0, knownSeconds_ - s.Facts.Duration);
  }
  if (!s.Day.empty()) days_.Remove(s.Day);
  tags_ -= s.Discontinuity;
  if (i == 0) {
    ++numbers_.First;
    // A tag that leaves at the front still counts in the discontinuity sequence of what follows.
    // With 3 before and a tagged first stream removed, the next starts at 4.
    numbers_.DiscontinuitiesBefore += s.Discontinuity;
  } else if (i + 1 < Size()) {
    KeptStream& next = at(i + 1);  // a deque keeps references across loads
    // Removing a tagged stream before an untagged one leaves tags_ unchanged: one less above, one
    // more here.
    if (!next.Discontinuity) ++tags_;
    next.Discontinuity = true;
  }
  if (i < front_.size()) {
    front_.erase(front_.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i - front_.size() - coldLines_));
  }
}

// Position of a stream by name. The parts in memory are searched first and the cold file last,
// because it has to be read. May load cold lines into front_, so even a lookup changes the object.
std::optional<size_t> ResolutionArchive::find(std::string_view name) {
  if (Size() == 0) return std::nullopt;
  // Removal mostly asks for the oldest stream; this answers without a search.
  if (at(0).Name == name) return 0;
  auto n = FileNumber(name);
  // After this, n is set whenever inNumberOrder_ is, so search() can read *n in ordered mode.
  if (!n && inNumberOrder_) return std::nullopt;
  // A list in file number order is searched by number; one that is not (a writer that numbered
  // anew, a stream converted late) one by one, the cold lines by number still while they are in
  // order.
  auto search = [&](const std::deque<KeptStream>& list, size_t base,
                    bool ordered) -> std::optional<size_t> {
    auto it = list.begin();
    if (ordered) {
      it = std::lower_bound(list.begin(), list.end(), *n,
                            [](const KeptStream& k, int64_t v) { return k.Number < v; });
    }
    // Several streams can share a number, for example 0 for names without one, so all equal ones
    // are compared by name.
    for (; it != list.end() && (!ordered || it->Number == *n); ++it) {
      if (it->Name == name) return base + static_cast<size_t>(it - list.begin());
    }
    return std::nullopt;
  };
  // coldOrdered_ covers front_ too, since what is there came out of the cold file.
  const bool older = n && (inNumberOrder_ || coldOrdered_);
  if (auto i = search(front_, 0, older)) return i;
  if (auto i = search(kept_, front_.size() + coldLines_, inNumberOrder_)) return i;
  if (coldLines_ == 0) return std::nullopt;
  if (older) {
    // The cold lines lie between the end of front_ and coldLast_. With front_ ending at 64 and
    // coldLast_ at 500, 30 and 501 cannot be there, while 200 loads lines until a number of at
    // least 200 is reached.
    if ((!front_.empty() && *n < front_.back().Number) || *n > coldLast_) return std::nullopt;
    loadFront(Size(), [&](const KeptStream& s) { return s.Number >= *n; });
    return search(front_, 0, true);
  }
  std::optional<size_t> out;
  // No order to rely on: the whole list is read past once, without keeping the cold lines in
  // memory.
  visit([&](const KeptStream& s, size_t i, uint64_t) {
    if (s.Name == name) out = i;
    return !out;
  });
  return out;
}

// Calls fn for the streams from oldest to newest until it returns false. It passes the position
// and the number of discontinuities before that stream, counting those already removed at the
// front. Cold lines are parsed one at a time and not kept, so a long archive does not fill memory.
void ResolutionArchive::visit(
    const std::function<bool(const KeptStream&, size_t, uint64_t)>& fn) const {
  size_t i = 0;
  uint64_t tags = numbers_.DiscontinuitiesBefore;
  auto each = [&](const KeptStream& s) {
    if (!fn(s, i, tags)) return false;
    ++i;
    tags += s.Discontinuity;
    return true;
  };
  for (const auto& s : front_) {
    if (!each(s)) return;
  }
  // Tells a stop asked for by fn, after which kept_ must not be visited, from the end of the cold
  // lines.
  bool more = true;
  readCold([&](KeptStream&& s, uint64_t) { return more = each(s); });
  if (!more) return;
  for (const auto& s : kept_) {
    if (!each(s)) return;
  }
}

// Reads the cold lines in order from coldAt_ and hands each to fn with the file offset just behind
// it. Returns true if fn stopped it or all coldLines_ lines were seen, false if the file could not
// be opened or ended too early.
bool ResolutionArchive::readCold(const std::function<bool(KeptStream&&, uint64_t)>& fn) const {
  if (coldLines_ == 0) return true;
  support::FileOps& ops = *options_.Files;
  int fd = ops.Open(dir_ + "/" + std::string(kColdName), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  std::string buf;
  std::vector<char> chunk(kColdChunk);
  uint64_t at = coldAt_;  // of buf's first byte
  size_t lines = 0;
  bool more = true;
  while (more && lines < coldLines_) {
    // buf may still hold the start of a line that the last chunk cut off; reading goes on behind
    // it.
    ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at + buf.size()));
    if (got <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(got));
    size_t from = 0;
    for (size_t nl; more && lines < coldLines_ && (nl = buf.find('\n', from)) != std::string::npos;
         from = nl + 1) {
      // Each line is parsed as an index of its own, which works because a line stands for one
      // whole entry.
      IndexState line = ParseIndex(std::string_view(buf).substr(from, nl + 1 - from));
      ++lines;
      if (!line.Entries.empty())
        more = fn(keptStream(std::move(line.Entries.front())), at + nl + 1);
    }
    // Keeps only the unfinished line and moves at along with it. If buf began at offset 100 and
    // its last newline was at index 49, fn got 150 and at becomes 150.
    buf.erase(0, from);
    at += from;
  }
  ops.Close(fd);
  return !more || lines == coldLines_;
}

// Moves cold lines to the back of front_ until it holds n streams, done returns true (that stream
// is still taken) or the lines run out. The file is not rewritten: coldAt_ just moves behind the
// last line taken.
void ResolutionArchive::loadFront(size_t n, const std::function<bool(const KeptStream&)>& done) {
  if (front_.size() >= n || coldLines_ == 0) return;
  size_t taken = 0;
  uint64_t after = coldAt_;
  const bool whole = readCold([&](KeptStream&& s, uint64_t end) {
    // Asked before the move below empties s.
    const bool last = done && done(s);
    front_.push_back(std::move(s));
    ++taken;
    after = end;
    return front_.size() < n && !last;
  });
  coldAt_ = after;
  coldLines_ -= taken;
  if (!whole) {
    // Left out until the next start, which lists them again from the index.
    log_->Error("Error when reading the older part of the kept list:",
                {Text("streams", std::to_string(coldLines_))});
    coldLines_ = 0;
  }
}

// Moves the oldest streams of kept_ to the cold file. What the windows need and the newest day
// stay in memory, as they are listed again with each new stream. Unless all is set, it waits for a
// full batch: with 100 to keep and 170 older ones mixed in, at least 64 have to be movable.
void ResolutionArchive::spill(bool all) {
  const size_t keep = resident();
  const std::string newest = days_.Newest();
  size_t n = 0;
  while (kept_.size() - n > keep && (newest.empty() || kept_[n].Day != newest)) ++n;
  if (n == 0 || (!all && n < kColdBatch)) return;
  // Nothing older is left, so the order and highest number of the cold lines start afresh. Lines
  // still in front_ count as cold here, because find() relies on the same flag for them.
  if (front_.empty() && coldLines_ == 0) {
    coldOrdered_ = true;
    coldLast_ = std::numeric_limits<int64_t>::min();
  }
  for (size_t i = 0; i < n; ++i) {
    coldOrdered_ = coldOrdered_ && kept_[i].Number >= coldLast_;
    coldLast_ = std::max(coldLast_, kept_[i].Number);
  }
  std::string text;
  for (size_t i = 0; i < n; ++i) text += EntryLine(indexEntry(kept_[i]));
  // On failure the streams stay in kept_, and a later call tries them again.
  if (!writeCold(text, coldLines_ > 0)) return;
  // Anew rather than erased from: a deque keeps the room of its longest length.
  kept_ = std::deque<KeptStream>(
      std::make_move_iterator(kept_.begin() + static_cast<std::ptrdiff_t>(n)),
      std::make_move_iterator(kept_.end()));
  coldLines_ += n;
}

// The cold file is rebuilt from the index at every start, so an append need not be synced;
// a whole file replaces the old one as every file here does.
bool ResolutionArchive::writeCold(const std::string& text, bool append) {
  const std::string path = dir_ + "/" + std::string(kColdName);
  bool ok = false;
  if (append) {
    support::FileOps& ops = *options_.Files;
    // Without O_CREAT: a missing file has to take the way through replaceCold(), not become one
    // that holds only the new lines.
    int fd = ops.Open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd >= 0) {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t w = ops.Write(fd, text.data() + done, text.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      // An error reported by close counts as a failed write too.
      ok = ops.Close(fd) == 0 && done == text.size();
      // A part written is never read (the count of lines says where the list ends), but the
      // next append would follow it: the file is written whole then.
      if (!ok) append = false;
    }
  }
  // coldText() reads the old file here, before replaceCold() puts the new one in its place.
  return ok || replaceCold(coldText() + text);
}

bool ResolutionArchive::replaceCold(const std::string& text) {
  support::WriteResult r =
      support::ReplaceFile(*options_.Files, dir_, std::string(kColdName), text);
  const bool ok = !r.Create && !r.Write;
  // The new file begins with the first cold line. On failure the old file and its offset stay
  // valid together.
  if (ok) coldAt_ = 0;
  // Logged once per run of failures, since each later spill tries again.
  if (!ok && !coldFailed_) report(r, "the older part of the kept list");
  coldFailed_ = !ok;
  return ok;
}

// The cold lines as text.
std::string ResolutionArchive::coldText() const {
  std::string out;
  readCold([&](KeptStream&& s, uint64_t) {
    out += EntryLine(indexEntry(s));
    return true;
  });
  return out;
}

// The least number of streams to hold in kept_: windowText() and windowSize() look nowhere else,
// so both windows have to fit.
size_t ResolutionArchive::resident() const {
  return std::max({options_.Resident, windowMost(options_.MediaWindow, options_.Duration),
                   windowMost(options_.LiveWindow, options_.Duration)});
}

// After removals: at most a few of the oldest stay in memory, and the newest are there.
void ResolutionArchive::settle() {
  const size_t keep = resident();
  if (kept_.size() < keep && (coldLines_ > 0 || !front_.empty())) {
    // The streams next to kept_ are the last cold lines, so the whole rest has to come in before
    // any can move over.
    loadFront(Size());
    while (kept_.size() < keep && !front_.empty()) {
      kept_.push_front(std::move(front_.back()));
      front_.pop_back();
    }
  }
  // Tolerates up to two batches, so that small loads do not rewrite the file each time. From 300
  // streams, 64 stay and 236 go back.
  if (front_.size() <= 2 * kColdBatch) return;
  std::string text;
  for (size_t i = kColdBatch; i < front_.size(); ++i) text += EntryLine(indexEntry(front_[i]));
  // They are older than the remaining cold lines and so go before them. coldText() still needs the
  // old coldLines_, which is why the count changes only after the write.
  if (!replaceCold(text + coldText())) return;
  coldLines_ += front_.size() - kColdBatch;
  front_.resize(kColdBatch);
}
// The discontinuity sequence for a playlist that starts at kept_[i]; i counts within kept_, not
// through the whole list. The tag of stream i itself is not included: with 3 before the list,
// tags_ 5 and 2 tags from i on, the result is 6.
uint64_t ResolutionArchive::discontinuitiesBefore(size_t i) const {
  // Counted from the back: windows and the running day lie there.
  uint64_t tags = 0;
  for (size_t k = i; k < kept_.size(); ++k) tags += kept_[k].Discontinuity;
  return numbers_.DiscontinuitiesBefore + tags_ - tags;
}

// Positions are within kept_. The entries point at the names there, so the result must be used
// before kept_ changes.
std::vector<Listed> ResolutionArchive::listed(size_t first, size_t last) const {
  std::vector<Listed> out;
  out.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    const KeptStream& s = kept_[i];
    out.push_back(Listed{s.Name, s.Facts.Duration, s.Facts.Bytes, s.Discontinuity});
  }
  return out;
}

// Adds a new stream and brings the files up to date. A name already kept is ignored, so a repeated
// call does no harm. The index comes before the playlists, and spill() last, when the new text has
// been written.
void ResolutionArchive::Publish(const std::string& name, const StreamFacts& facts) {
  if (!Indexable(name) || IsKept(name)) return;
  KeptStream s{.Name = name,
               .Number = FileNumber(name).value_or(0),
               .Discontinuity = false,
               .Day = DayOf(name),
               .Facts = facts};
  const std::string day = s.Day;
  insert(std::move(s));
  // Built from the list, not from the arguments: insert() may have corrected the duration and set
  // the tag.
  appendIndex(EntryLine(indexEntry(kept_.back())));
  writeMedia();
  if (!day.empty()) writeDay(day);
  writeLive();
  spill();
}

// The set lets each segment be logged and written once; Load() reads it back, so the answer of
// HasNoPicture() outlasts a restart.
void ResolutionArchive::RecordNoPicture(const std::string& segmentName) {
  if (!Indexable(segmentName) || !noPicture_.insert(segmentName).second) return;
  log_->Warn("Segment gave no picture, not published:", {Text("filename", segmentName)});
  appendIndex(NoPictureLine(segmentName));
}

bool ResolutionArchive::HasNoPicture(const std::string& segmentName) const {
  return noPicture_.contains(segmentName);
}

bool ResolutionArchive::IsKept(const std::string& name) { return find(name).has_value(); }

size_t ResolutionArchive::RemoveOldest(size_t n) {
  std::vector<std::string> names;
  // Size() is asked each time, because at() may shorten the list when the cold file cannot be
  // read. Names are copied, as Remove() takes the streams away.
  for (size_t i = 0; i < n && i < Size(); ++i) names.push_back(at(i).Name);
  return Remove(names);
}

std::vector<std::string> ResolutionArchive::Oldest(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n && i < Size(); ++i) out.push_back(at(i).Name);
  // Segments without a picture are added whatever n is, so the result can be longer than n.
  out.insert(out.end(), noPicture_.begin(), noPicture_.end());
  return out;
}

// Takes streams out of the list, the index and the playlists and returns how many were found;
// unknown and repeated names are passed over. The stream files themselves are not deleted here.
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
    // Each removal moves the later streams down by one. Positions 2, 5, 6 are therefore removed as
    // 2, 4, 4.
    const size_t i = at[k] - k;
    // Day and name are needed before removeAt(), which destroys the stream.
    days.insert(this->at(i).Day);
    lines += RemovedLine(this->at(i).Name);
    removeAt(i);
  }
  // Before the playlists: their windows are read from kept_, which the removals may have left too
  // short.
  settle();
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
  // Compares text, so the day format has to sort in date order.
  return day < Today(options_.Clock->Now());
}

// Text of a day's playlist, empty if no stream of that day is kept. It tries kept_ first and reads
// through the whole list only if part of the day lies elsewhere.
std::string ResolutionArchive::DayText(const std::string& day) const {
  const size_t count = days_.Count(day);
  if (count == 0) return {};
  PlaylistHead head{.MediaSequence = 0,
                    .DiscontinuitySequence = 0,
                    .Type = days_.LostStreams(day) ? "" : "EVENT",
                    .Ended = dayOver(day),
                    .Map = mapOf()};
  // A day's streams lie together: the running day, the day before it, at the back; the oldest
  // day at the front.
  std::vector<size_t> at;
  // Going backwards, it stops as soon as all count streams are found, which for a recent day is
  // after a few steps.
  for (size_t i = kept_.size(); i-- > 0 && at.size() < count;) {
    if (kept_[i].Day == day) at.push_back(i);
  }
  std::vector<Listed> streams;
  if (at.size() == count) {
    std::reverse(at.begin(), at.end());
    for (size_t i : at) {
      const KeptStream& s = kept_[i];
      streams.push_back(Listed{s.Name, s.Facts.Duration, s.Facts.Bytes, s.Discontinuity});
    }
    // First plus the position in the whole list: with First 1000, 64 in front_, 500 cold and index
    // 10, the number is 1574.
    head.MediaSequence = numbers_.First + front_.size() + coldLines_ + at.front();
    head.DiscontinuitySequence = discontinuitiesBefore(at.front());
    return PlaylistText(head, streams);
  }
  std::deque<KeptStream> picked;  // a deque keeps the names the list points at
  visit([&](const KeptStream& s, size_t i, uint64_t tags) {
    if (s.Day != day) return true;
    if (picked.empty()) {
      head.MediaSequence = numbers_.First + i;
      head.DiscontinuitySequence = tags;
    }
    picked.push_back(s);
    const KeptStream& p = picked.back();
    streams.push_back(Listed{p.Name, p.Facts.Duration, p.Facts.Bytes, p.Discontinuity});
    return picked.size() < count;
  });
  return PlaylistText(head, streams);
}

// How many of the newest streams the window lists. Only the last windowMost() durations are looked
// at, as no more could be listed.
size_t ResolutionArchive::windowSize(std::chrono::seconds window) const {
  const double limit = static_cast<double>(window.count());
  const size_t most = windowMost(window, options_.Duration);
  std::vector<double> d;
  for (size_t i = kept_.size() - std::min(kept_.size(), most); i < kept_.size(); ++i) {
    d.push_back(kept_[i].Facts.Duration);
  }
  return WindowSize(d, limit, most);
}

// size must not exceed kept_.size(). A window slides, so it has neither a type nor an end.
std::string ResolutionArchive::windowText(size_t size) const {
  const size_t first = kept_.size() - size;
  return PlaylistText(
      PlaylistHead{.MediaSequence = numbers_.First + front_.size() + coldLines_ + first,
                   .DiscontinuitySequence = discontinuitiesBefore(first),
                   .Type = "",
                   .Ended = false,
                   .Map = mapOf()},
      listed(first, kept_.size()));
}

// fMP4 segments need an initialization section, MPEG-TS ones do not; the newest stream decides for
// the whole playlist.
std::string_view ResolutionArchive::mapOf() const {
  return !kept_.empty() && kept_.back().Name.ends_with(".m4s") ? kInitName : std::string_view();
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

// Without a stream of that day the text is empty and the file is left as it is.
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

// Gives days that are over their end mark even if no further stream arrives to cause a write.
void ResolutionArchive::Tick() {
  for (const auto& day : days_.Running()) {
    if (dayOver(day)) writeDay(day);
  }
}

std::string ResolutionArchive::indexText() const {
  std::string text = IndexHeader(numbers_, Size() + noPicture_.size());
  visit([&](const KeptStream& s, size_t, uint64_t) {
    text += EntryLine(indexEntry(s));
    return true;
  });
  for (const auto& n : noPicture_) text += NoPictureLine(n);
  return text;
}

// Writes the state in memory as one gzip member in place of the old index with its appends.
void ResolutionArchive::compactIndex() {
  report(
      support::ReplaceFile(*options_.Files, dir_, std::string(kIndexName), GzipMember(indexText())),
      "the playlist index");
  indexAppends_ = 0;
}

// The caller must have changed the list already: when the index is written whole instead, lines is
// dropped and the text comes from memory. A gzip file may consist of several members, so each
// append is compressed by itself.
void ResolutionArchive::appendIndex(const std::string& lines) {
  // Written whole once the appends outgrow it, so that a minute pays a share of that whatever the
  // archive's length.
  if (++indexAppends_ >= std::max(kCompactAfter, Size())) {
    compactIndex();
    return;
  }
  const std::string path = dir_ + "/" + std::string(kIndexName);
  // Appending would create an index with these lines alone, so a missing one is written whole.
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
  out.reserve(Size());
  visit([&](const KeptStream& s, size_t i, uint64_t) {
    out.push_back(ArchiveEntry{.Name = s.Name,
                               .Start = StartOf(s.Name),
                               .Duration = s.Facts.Duration,
                               .Number = s.Number,
                               .Sequence = numbers_.First + i,
                               .Discontinuity = s.Discontinuity});
    return true;
  });
  return out;
}

std::vector<KeptStream> ResolutionArchive::Kept() const {
  std::vector<KeptStream> out;
  out.reserve(Size());
  visit([&](const KeptStream& s, size_t, uint64_t) {
    out.push_back(s);
    return true;
  });
  return out;
}

// Describes this resolution for the master playlist; PartVariant() supplies the values for which
// nothing has been measured.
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
    // Bytes times 8 over seconds, rounded up: 7500000 bytes in 60 s give 1000000 bit/s.
    v.AverageBandwidth =
        static_cast<uint64_t>(std::ceil(static_cast<double>(knownBytes_) * 8 / knownSeconds_));
  }
  // The newest stream in the window that states its codecs decides; one without them does not
  // clear the value.
  for (size_t i = kept_.size(); i-- > kept_.size() - window;) {
    if (!kept_[i].Facts.Codecs.empty()) {
      v.Codecs = kept_[i].Facts.Codecs;
      break;
    }
  }
  // Rounded to three decimals: 30000/1001 becomes 29.97.
  if (frameRate_ > 0) v.FrameRate = std::round(frameRate_ * 1000) / 1000;
  return v;
}

// Reads the index straight from disk, without a loaded archive, and gives an empty list if it
// cannot be read. Files are not compared with the entries, so a stream deleted since can still be
// listed.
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

// Does nothing for a resolution already loaded. The archive joins resolutions_ only after its own
// Load(), so the master playlist is not built from an empty one.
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
  // Held through the file writes too, so that the playlists and the master follow the same order
  // of changes.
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

// Takes the lock although it only asks: the lookup may move cold lines into memory.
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

// No value means an unknown resolution, unlike an empty list.
std::optional<std::vector<std::string>> CameraArchive::Oldest(const std::string& resolution,
                                                              size_t n) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return std::nullopt;
  return it->second->Oldest(n);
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

// Runs fn on the archive with mu_ held; false if the resolution is not loaded. The master playlist
// is not rewritten afterwards.
bool CameraArchive::With(const std::string& resolution,
                         const std::function<void(ResolutionArchive&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = resolutions_.find(resolution);
  if (it == resolutions_.end()) return false;
  fn(*it->second);
  return true;
}

// Called from writeMaster() with mu_ held. The value is drawn once per resolution and then reused,
// so that repeated writes of the master playlist give the same one.
uint32_t CameraArchive::programId(const std::string& resolution) {
  const std::string masterPath = mainPath_ + "/" + cameraName_ + "/Master" + cameraName_ + ".m3u8";
  if (!programIdsRead_) {
    programIdsRead_ = true;
    // The values of the master playlist a previous run wrote, so that a restart keeps them.
    if (auto text = support::ReadWhole(*options_.Files, masterPath)) {
      for (const auto& [uri, id] : ParseProgramIds(*text)) {
        // Searches behind the leading "./": in "./720p/x.m3u8" the slash is at 6, which leaves
        // "720p" to compare with the escaped resolution.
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

// The caller must hold mu_.
void CameraArchive::writeMaster() {
  hls::MasterPlaylist master;
  size_t k = 0;
  for (const auto& [resolution, r] : resolutions_) {
    // programId() may read the master playlist on disk, so this loop has to finish before the file
    // is replaced below.
    master.Variants.push_back(r->Variant(resolution, k++, programId(resolution)));
  }
  if (master.Variants.empty()) return;
  auto text = hls::Encode(master);
  support::WriteResult r;
  if (text) {
    r = support::ReplaceFile(*options_.Files, mainPath_ + "/" + cameraName_,
                             "Master" + cameraName_ + ".m3u8", *text);
  } else {
    // A text that could not be encoded is reported as a failed creation, and the old file stays.
    r.Create = text.error();
  }
  if (r.Create) log_->Error("Error when creating the Master Playlist:", {Err(*r.Create)});
  if (r.Write || r.Create) {
    log_->Error("Error when writing to a Master Playlist:", {Err(r.Write ? *r.Write : *r.Create)});
  }
}

}  // namespace camcore::gen
