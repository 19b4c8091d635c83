// The playlists of a camera, kept from a list in memory: each published transport stream is
// appended to it, and removals (the oldest minutes) are operations on it, so that the cost of a
// minute does not grow with the archive.
//
// In every resolution directory:
// - Media<camera>.m3u8: every kept stream (the compatibility playlist, never ended);
// - Media<camera>_<YYYY-MM-DD>.m3u8: the streams of one local day (by the date in their names),
//   EVENT while the day runs, ended once it is over;
// - Live<camera>.m3u8: a sliding window of the newest streams (RFC 8216 §6.2.2);
// - .index.gz: what is known of every kept stream (see below), so that a restart reads no stream
//   it has measured.
// And in the camera directory Master<camera>.m3u8, whose variants carry the measured values.
//
// Media sequence numbers run over the kept list: the first stream ever listed in a directory
// has its file number, each later one the next number; removing from the front advances the
// media sequence of every playlist by the number removed and the discontinuity sequence by the
// discontinuity tags removed with them (RFC 8216 §6.2.2), and a day or live playlist starts with
// the numbers of its first entry. So one stream has one sequence number in every playlist.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "camcore/core/gen/stream_facts.h"
#include "media/hls/playlist.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/log/logger.h"

namespace camcore::gen {

inline constexpr std::string_view kIndexName = ".index.gz";
inline constexpr std::chrono::seconds kLiveWindow{600};

struct ArchiveOptions {
  support::Clock* Clock = &support::SystemClock();
  support::FileOps* Files = &support::SystemFileOps();
  double Duration = 60.0;  // stands for the length of a stream whose length is unknown
  std::chrono::seconds LiveWindow = kLiveWindow;
  // Source of PROGRAM-ID values; empty: a process-wide generator seeded from the system.
  std::function<uint32_t()> Random;
};

// One kept transport stream.
struct KeptStream {
  std::string Name;  // as on disk
  int64_t Number = 0;
  uint64_t Sequence = 0;
  uint64_t DiscontinuitiesBefore = 0;  // tags of all streams listed before this one, ever
  bool Discontinuity = false;
  std::string Day;  // "YYYY-MM-DD" from the name; empty when the name has no date
  StreamFacts Facts;
};

// The playlists of one resolution directory. Not safe for concurrent use: CameraArchive
// serialises.
class ResolutionArchive {
 public:
  ResolutionArchive(std::string dir, std::string cameraName, support::log::LoggerPtr log,
                    ArchiveOptions options);

  // Builds the kept list from the index and the directory's .ts files: indexed streams whose
  // file is gone are dropped; streams the index lacks are checked (a stream shorter than one
  // packet, or whose first packets do not parse, is removed so that it is converted again, when
  // its segment file is still there) and measured once. Then writes the playlists.
  void Load();

  // Appends a stream that is in place (renamed into the directory and synced).
  void Publish(const std::string& name, const StreamFacts& facts);
  // Records that a segment file gave no picture: it gets no entry and is not converted again.
  void RecordNoPicture(const std::string& segmentName);
  bool HasNoPicture(const std::string& segmentName) const;
  bool IsKept(const std::string& name) const;

  // Drops the named streams (the oldest minutes, normally at the front) and rewrites the
  // playlists that listed them; for streams whose files are deleted (a stream still on disk is
  // listed again at the next start). Returns how many were dropped.
  size_t Remove(const std::vector<std::string>& names);
  // Drops the n oldest streams.
  size_t RemoveOldest(size_t n);

  // Ends the day playlists of days that are over by the clock.
  void Tick();

  const std::deque<KeptStream>& Kept() const { return kept_; }
  // The variant of this resolution in the master playlist, with measured values where known.
  hls::Variant Variant(const std::string& resolution, size_t position,
                       const std::function<uint32_t()>& random) const;

  // The texts of a day playlist and of the live playlist as they are written.
  std::string DayText(const std::string& day) const;
  std::string LiveText() const;

 private:
  // discontinuity: as the index has it; unknown, from the file numbers.
  void append(const std::string& name, const StreamFacts& facts, std::optional<bool> discontinuity);
  size_t indexOf(uint64_t sequence) const;
  void dropFront(size_t n);
  void writeMedia();
  void writeDay(const std::string& day);
  void writeLive();
  void appendIndex(const std::string& line);
  void compactIndex();
  std::string indexText() const;
  bool dayOver(const std::string& day) const;
  hls::MediaPlaylist window(size_t first, size_t count) const;
  std::string entryText(const KeptStream& s) const;
  void report(const support::WriteResult& r, std::string_view what);

  const std::string dir_;
  const std::string cameraName_;
  const support::log::LoggerPtr log_;
  const ArchiveOptions options_;

  std::deque<KeptStream> kept_;
  std::unordered_set<std::string> keptNames_;
  uint64_t nextSequence_ = 0;
  bool sequenced_ = false;        // nextSequence_ set by the first stream or the index
  uint64_t discontinuities_ = 0;  // tags of all streams listed, ever
  uint64_t targetDuration_ = 0;
  std::map<std::string, std::vector<uint64_t>> days_;  // day -> sequence numbers of its streams
  // Entry lines of the days written so far, kept encoded like mediaBody_.
  mutable std::map<std::string, std::string> dayBodies_;
  std::set<std::string> removedFrom_;  // days that lost streams at their front
  std::set<std::string> openDays_;     // written without the end tag
  std::set<std::string> noPicture_;
  // The compatibility playlist's entry lines, kept encoded so that an append costs one entry.
  std::string mediaBody_;
  std::deque<size_t> mediaLineSizes_;
  size_t indexAppends_ = 0;  // lines appended since the index was last written whole
  // Running totals for the master playlist.
  uint64_t knownBytes_ = 0;
  double knownSeconds_ = 0;
  uint64_t peakSecondBytes_ = 0;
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
  void Tick();

  // Runs fn on the resolution's archive under the lock; false when it is not loaded.
  bool With(const std::string& resolution, const std::function<void(ResolutionArchive&)>& fn);

 private:
  void writeMaster();

  const std::string mainPath_;
  const std::string cameraName_;
  const support::log::LoggerPtr log_;
  const ArchiveOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<ResolutionArchive>> resolutions_;  // guarded by mu_
};

// Whether the first packets of a transport stream parse: a whole packet at least, each with its
// sync byte.
bool StreamHeadParses(std::string_view head);

}  // namespace camcore::gen
