// The playlists of a camera, kept from a list in memory: each published transport stream is
// appended to it, and removals (the oldest minutes) are operations on it, so that the cost of a
// minute does not grow with the archive.
//
// In every resolution directory:
// - Media<camera>.m3u8: the newest day of streams (the compatibility playlist, never ended);
// - Media<camera>_<YYYY-MM-DD>.m3u8: the streams of one local day (by the date in their names),
//   EVENT while the day runs, ended once it is over;
// - Live<camera>.m3u8: a sliding window of the newest streams (RFC 8216 §6.2.2);
// - .index.gz: what is known of every kept stream (see below), so that a restart reads no stream
//   it has measured.
// And in the camera directory Master<camera>.m3u8, whose variants carry the measured values.
//
// Numbering follows the rules of archive_index.h: every playlist gives a stream the same media
// and discontinuity sequence numbers, before and after a restart. The list is in file number
// order. The compatibility playlist holds the newest day (a live playlist of a bounded window, so
// that a minute costs the same with a day or a month kept); every kept stream is reachable through
// its day playlist.
//
// Only the newest streams stay in memory (the windows and the running day) and a few of the
// oldest (those retention takes next); the ones between are lines of .index.cold, written again
// from the index at every start, appended to as streams age and read from its front as the oldest
// go. So memory does not grow with the archive either.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "camcore/core/gen/archive_days.h"
#include "camcore/core/gen/archive_index.h"
#include "camcore/core/gen/archive_playlists.h"
#include "camcore/core/gen/stream_facts.h"
#include "media/hls/playlist.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/log/logger.h"

namespace camcore::gen {

inline constexpr std::string_view kIndexName = ".index.gz";
inline constexpr std::string_view kColdName = ".index.cold";
// The initialization section of a resolution directory's fMP4 (.m4s, H.265) streams, which
// their playlists name in EXT-X-MAP.
inline constexpr std::string_view kInitName = "init.mp4";
inline constexpr std::chrono::seconds kLiveWindow{600};
inline constexpr std::chrono::seconds kMediaWindow{24 * 3600};

struct ArchiveOptions {
  support::Clock* Clock = &support::SystemClock();
  support::FileOps* Files = &support::SystemFileOps();
  double Duration = 60.0;  // stands for the length of a stream whose length is unknown
  std::chrono::seconds LiveWindow = kLiveWindow;
  std::chrono::seconds MediaWindow = kMediaWindow;
  // Source of PROGRAM-ID values; empty: a process-wide generator seeded from the system.
  std::function<uint32_t()> Random;
  // The newest streams kept in memory at least, beyond those of the windows and the running day.
  size_t Resident = 0;
};

// One kept transport stream.
struct KeptStream {
  std::string Name;  // as on disk
  int64_t Number = 0;
  bool Discontinuity = false;
  std::string Day;  // "YYYY-MM-DD" from the name; empty when the name has no date
  StreamFacts Facts;
};

// A kept stream as others read it (the recorded ranges of a camera).
struct ArchiveEntry {
  std::string Name;
  // Local start time from the name; nothing for a name without one.
  std::optional<support::Clock::TimePoint> Start;
  double Duration = 0;  // seconds
  int64_t Number = 0;   // file number
  uint64_t Sequence = 0;
  bool Discontinuity = false;  // its timestamps do not follow the stream before it
};

// The playlists of one resolution directory. Not safe for concurrent use: CameraArchive
// serialises.
class ResolutionArchive {
 public:
  ResolutionArchive(std::string dir, std::string cameraName, support::log::LoggerPtr log,
                    ArchiveOptions options);

  // Builds the kept list from the index and the directory's .ts files: indexed streams whose
  // file is gone are dropped; streams the index lacks (or whose entry is damaged) are checked (a
  // stream shorter than one packet, or whose first packets do not parse, is removed so that it
  // is converted again, when its segment file is still there) and measured once from their two
  // ends. Then writes the playlists.
  void Load();

  // Appends a stream that is in place (renamed into the directory and synced).
  void Publish(const std::string& name, const StreamFacts& facts);
  // Records that a segment file gave no picture: it gets no entry and is not converted again.
  void RecordNoPicture(const std::string& segmentName);
  bool HasNoPicture(const std::string& segmentName) const;
  bool IsKept(const std::string& name);

  // Drops the named streams (the oldest minutes, normally at the front) and rewrites the
  // playlists that listed them; for streams whose files are deleted (a stream still on disk is
  // listed again at the next start). Returns how many were dropped.
  size_t Remove(const std::vector<std::string>& names);
  // Drops the n oldest streams.
  size_t RemoveOldest(size_t n);
  // The names of the n oldest streams, and of the segment files that gave no picture.
  std::vector<std::string> Oldest(size_t n);

  // Ends the day playlists of days that are over by the clock.
  void Tick();

  // Every kept stream, in list order (the older ones read from disk).
  std::vector<KeptStream> Kept() const;
  // How many streams are kept, and how many of them are in memory.
  size_t Size() const { return front_.size() + coldLines_ + kept_.size(); }
  size_t InMemory() const { return front_.size() + kept_.size(); }
  std::vector<ArchiveEntry> Entries() const;
  // The variant of this resolution in the master playlist, with measured values where known.
  hls::Variant Variant(const std::string& resolution, size_t position, uint32_t programId) const;

  // The texts of a day playlist, of the live playlist and of the compatibility playlist as they
  // are written.
  std::string DayText(const std::string& day) const;
  std::string LiveText() const;
  std::string MediaText() const;

 private:
  void install(std::deque<IndexEntry> entries);
  void insert(KeptStream s);
  void removeAt(size_t i);
  KeptStream& at(size_t i);
  std::optional<size_t> find(std::string_view name);
  // Walks the list from its front while fn returns true: (stream, position, tags before it).
  void visit(const std::function<bool(const KeptStream&, size_t, uint64_t)>& fn) const;
  // Reads cold lines into front_ until it holds n streams or until done(last read) holds.
  void loadFront(size_t n, const std::function<bool(const KeptStream&)>& done = {});
  // Moves the oldest in-memory streams that no playlist being written needs to the cold file.
  void spill(bool all = false);
  // Reads the cold lines in order: fn gets each stream and the offset after its line, and says
  // whether to go on. False when the file ended before its last line.
  bool readCold(const std::function<bool(KeptStream&&, uint64_t)>& fn) const;
  bool writeCold(const std::string& text, bool append);
  bool replaceCold(const std::string& text);
  std::string coldText() const;
  // After removals: the newest back in memory, the oldest few only.
  void settle();
  size_t resident() const;
  // A position of the newest streams (in kept_).
  uint64_t discontinuitiesBefore(size_t i) const;
  std::vector<Listed> listed(size_t first, size_t last) const;
  // The EXT-X-MAP of the playlists: the init section when the newest stream is fMP4 (a
  // resolution directory holds one kind).
  std::string_view mapOf() const;
  std::string windowText(size_t size) const;
  // How many of the newest streams a window of that length lists.
  size_t windowSize(std::chrono::seconds window) const;
  bool readIndex(IndexState& state);
  bool dropGone(IndexState& state, const std::set<std::string>& onDisk);
  void remeasure(IndexState& state);
  std::vector<KeptStream> measureUnindexed(const std::vector<std::string>& names,
                                           const std::set<std::string>& indexed);
  std::optional<StreamFacts> measure(const std::string& name,
                                     const std::map<std::string, double>& listedDurations);
  std::map<std::string, double> oldDurations() const;
  void writeAll();
  void writeMedia();
  void writeDay(const std::string& day);
  void writeLive();
  void appendIndex(const std::string& lines);
  void compactIndex();
  std::string indexText() const;
  bool dayOver(const std::string& day) const;
  void report(const support::WriteResult& r, std::string_view what);

  const std::string dir_;
  const std::string cameraName_;
  const support::log::LoggerPtr log_;
  const ArchiveOptions options_;

  std::deque<KeptStream> kept_;   // the newest streams, by file number
  std::deque<KeptStream> front_;  // the oldest, read from the cold file
  uint64_t coldAt_ = 0;           // offset of the cold file's first line not in front_
  size_t coldLines_ = 0;          // streams between front_ and kept_, on disk
  bool coldFailed_ = false;       // reported once
  KeptStream none_;               // what at() gives past the end
  // Whether front_ and the cold lines are in file number order, and the highest number there.
  bool coldOrdered_ = true;
  int64_t coldLast_ = std::numeric_limits<int64_t>::min();
  Numbering numbers_;
  uint64_t tags_ = 0;          // discontinuity tags in kept_
  bool inNumberOrder_ = true;  // kept_ by file number, so that a name is found by its number
  DayBook days_;
  std::set<std::string> noPicture_;
  size_t indexAppends_ = 0;  // lines appended since the index was last written whole
  // Running totals for the master playlist.
  uint64_t knownBytes_ = 0;
  double knownSeconds_ = 0;
  double frameRate_ = 0;
};

// The playlists of one camera: its resolutions and its master playlist. Safe for concurrent use.
class CameraArchive {
 public:
  CameraArchive(std::string mainPath, std::string cameraName, support::log::LoggerPtr log,
                ArchiveOptions options);

  // Loads a resolution directory (once; later calls do nothing) and writes the master playlist.
  void Load(const std::string& resolution);
  void Publish(const std::string& resolution, const std::string& name, const StreamFacts& facts);
  void RecordNoPicture(const std::string& resolution, const std::string& segmentName);
  bool HasNoPicture(const std::string& resolution, const std::string& segmentName) const;
  bool IsKept(const std::string& resolution, const std::string& name) const;
  size_t Remove(const std::string& resolution, const std::vector<std::string>& names);
  size_t RemoveOldest(const std::string& resolution, size_t n);
  // Nothing when the resolution is not loaded.
  std::optional<std::vector<std::string>> Oldest(const std::string& resolution, size_t n);
  void Tick();

  // The kept streams of a resolution, oldest first: a copy taken under the lock; empty when
  // the resolution is not loaded.
  std::vector<ArchiveEntry> Entries(const std::string& resolution) const;

  // Runs fn on the resolution's archive under the lock; false when it is not loaded.
  bool With(const std::string& resolution, const std::function<void(ResolutionArchive&)>& fn);

 private:
  void writeMaster();
  uint32_t programId(const std::string& resolution);

  const std::string mainPath_;
  const std::string cameraName_;
  const support::log::LoggerPtr log_;
  const ArchiveOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<ResolutionArchive>> resolutions_;  // guarded by mu_
  // PROGRAM-ID of each variant, drawn once (or read back from the master playlist) and kept
  // across rewrites; guarded by mu_.
  std::map<std::string, uint32_t> programIds_;
  bool programIdsRead_ = false;  // guarded by mu_
};

// The entries of a resolution directory's index as it is on disk (without looking at the
// streams themselves), for readers outside the converting process.
std::vector<ArchiveEntry> ReadIndexEntries(const std::string& dir,
                                           support::FileOps& ops = support::SystemFileOps());

// Whether the first packets of a transport stream parse: a whole packet at least, each with its
// sync byte.
bool StreamHeadParses(std::string_view head);

}  // namespace camcore::gen
