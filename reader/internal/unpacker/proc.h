// Reader start-up: finds the cameras of the data tree and runs, per camera, the media playlist
// task and the conversion task that turns finished segment files into transport streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "camcore/core/gen/archive.h"
#include "reader/internal/retention/retention.h"
#include "reader/internal/unpacker/convert.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log/logger.h"

namespace reader::unpacker {

// How often the conversion task looks at its directories when nothing wakes it earlier; a
// finished segment waits at most this long (plus its conversion) to be published.
inline constexpr std::chrono::seconds kIdlePause{1};
// How often start-up looks for new cameras (and for a data directory that is still missing).
inline constexpr std::chrono::seconds kDiscoveryPeriod{60};
// The newest segment of a directory is converted as soon as the writer holds no lock on it (it
// has closed the file, or ended); where the file system cannot tell, once it has not changed
// for this many periods.
inline constexpr int kStablePeriods = 2;

struct ProcOptions {
  support::Clock* Clock = &support::SystemClock();
  std::chrono::seconds Period{60};
  std::chrono::seconds IdlePause = kIdlePause;
  std::chrono::seconds DiscoveryPeriod = kDiscoveryPeriod;
  double Duration = 60.0;  // of a playlist entry whose stream can't be measured
  // Learn of new files through inotify; off (or when inotify fails): list the directories on
  // every look, as tests with a manual clock do.
  bool Watch = true;
  support::FileOps* Files = &support::SystemFileOps();
  // Test bounds: the conversion task ends after this many passes, discovery after this many
  // looks; 0: without end.
  uint64_t ConversionPasses = 0;
  uint64_t DiscoveryRounds = 0;
  bool Playlists = true;  // start the media playlist task of each camera
  // Segments being deleted with their minute are left alone; a segment is claimed while converted.
  retention::Claims* Claims = nullptr;
  // Keep each segment file beside its stream; otherwise it is removed once the stream and its
  // playlist entry are in place, so that a minute is stored once.
  bool KeepSegments = false;
};

// What one conversion of a segment file came to.
enum class Conversion {
  kDone,       // the .ts is in place (possibly holding only the records before a fault)
  kNotOpened,  // the segment could not be opened
  kNoOutput,   // the output could not be created or completed; nothing is left behind
  kNoPicture,  // nothing to show came out of it; nothing is left behind
};

struct Converted {
  Conversion Result = Conversion::kNoOutput;
  std::string TsName;               // the output's name in resDir (.ts, or .m4s for H.265)
  camcore::gen::StreamFacts Facts;  // of the output, when kDone
  // The output lacks part of the segment (the sound of an H.265 minute): the segment stays.
  bool KeepSegment = false;
};

using camcore::gen::kInitName;

// Converts <resDir>/<name> into <resDir>/<name without ".tavex">.ts (H.265: .m4s, and
// kInitName rewritten when its parameter sets change) through a temporary file
// that is synced and renamed into place once complete, the directory synced after. carry: the
// directory's audio stream, which goes on into next (the following segment, when there is one).
Converted convertSegment(const std::string& resDir, const std::string& name,
                         const support::log::LoggerPtr& log,
                         support::FileOps& files = support::SystemFileOps(),
                         AudioCarry* carry = nullptr, const std::string& next = {});

// The segment files of one resolution directory, known from one listing and then from the
// directory's changes, and which of them wait for conversion.
class SegmentPicker {
 public:
  // Takes the directory's names: its segment files, and its .ts files that say which of them
  // are converted. skip: segments not to convert (known to give no picture).
  void Reset(const std::vector<std::string>& names,
             const std::function<bool(const std::string&)>& skip);
  void Added(const std::string& name);    // a segment file appeared
  void Removed(const std::string& name);  // a segment file went away

  // The segments to convert now, oldest first: every waiting one but the file the writer is
  // filling (the highest-numbered, or after a writer restart the one named with the latest
  // time) while the writer holds its lock, or, where locks cannot be told, until it has kept
  // its size and time for kStablePeriods periods.
  std::vector<std::string> Pick(const std::string& resDir, support::Clock::TimePoint now,
                                std::chrono::seconds period);
  // A picked segment is done with (converted, or not convertible).
  void Done(const std::string& name);
  // The segment after name in number order; empty when there is none.
  std::string Next(const std::string& name) const;

 private:
  struct Key {
    int64_t Number;
    std::string Name;
    auto operator<=>(const Key&) const = default;
  };
  struct Seen {
    int64_t Size = -1;
    int64_t MtimeNs = -1;
    support::Clock::TimePoint Since;  // first seen with this size and time
  };
  std::set<Key> all_;                    // every segment file
  std::set<Key> waiting_;                // those without their .ts
  std::map<std::string, Seen> tracked_;  // the held-back files
};

// The conversion task of one camera: watches its resolution directories (those of the camera
// directory, taken up as they appear), converts each finished segment as soon as the writer has
// begun the next, and publishes it in archive (none: conversion only) until stop is requested.
void conversionTask(std::stop_token stop, std::string dataDir, std::string cameraName,
                    support::log::LoggerPtr log, ProcOptions options,
                    std::shared_ptr<camcore::gen::CameraArchive> archive = nullptr);

// Camera discovery, repeated every DiscoveryPeriod: each new camera directory gets its logger and
// its two tasks; cameras already known keep theirs. Owns the tasks.
class Cameras {
 public:
  Cameras(std::string dir, support::log::LoggerPtr mainLog, ProcOptions options);
  ~Cameras();  // stops and joins every task

  // One look at the data directory. An error ends start-up ("Failed to create flow"); a missing
  // data directory is not one: it is reported once and looked for again.
  support::Status Discover();
  // Discover() every DiscoveryPeriod until stop, or until DiscoveryRounds looks are done.
  support::Status Run(std::stop_token stop);

  std::vector<std::string> Known() const;
  // The playlists of a camera, for callers that drop streams (none before it is discovered).
  std::shared_ptr<camcore::gen::CameraArchive> Archive(const std::string& camera) const;

 private:
  std::string dir_;
  support::log::LoggerPtr log_;
  ProcOptions options_;
  bool reportedMissing_ = false;
  bool listed_ = false;
  std::set<std::string> known_;
  mutable std::mutex archivesMu_;  // Archive() may be called from other threads than Discover()
  std::map<std::string, std::shared_ptr<camcore::gen::CameraArchive>>
      archives_;  // guarded by archivesMu_
  std::vector<std::jthread> tasks_;
};

// Start-up of the reader's camera work: returns an error when start-up fails; otherwise it
// never returns.
support::Status CreateVideo(std::string_view dir);

}  // namespace reader::unpacker
