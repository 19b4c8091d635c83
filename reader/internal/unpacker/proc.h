// Reader start-up: finds the cameras of the data tree and runs, per camera, the media playlist
// task and the conversion task that turns finished segment files into transport streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/error.h"
#include "support/log/logger.h"

namespace unpacker {

// How long the conversion task waits after a pass that converted nothing.
inline constexpr std::chrono::seconds kIdlePause{5};
// How often start-up looks for new cameras (and for a data directory that is still missing).
inline constexpr std::chrono::seconds kDiscoveryPeriod{60};
// The newest segment of a directory is converted once it has not changed for this many periods:
// its writer has stopped or moved on to another directory.
inline constexpr int kStablePeriods = 2;

struct ProcOptions {
  support::Clock* clock = &support::SystemClock();
  std::chrono::seconds period{60};
  std::chrono::seconds idlePause = kIdlePause;
  std::chrono::seconds discoveryPeriod = kDiscoveryPeriod;
  double duration = 60.0;  // of every playlist entry
  // Test bounds: the conversion task ends after this many passes, discovery after this many
  // looks; 0: without end.
  uint64_t conversionPasses = 0;
  uint64_t discoveryRounds = 0;
  bool playlists = true;  // start the media playlist task of each camera
};

// What one conversion of a segment file came to.
enum class Conversion {
  kDone,        // the .ts is in place (possibly holding only the records before a fault)
  kNotOpened,   // the segment could not be opened
  kNoOutput,    // the output could not be created or completed; nothing is left behind
};

// Converts <resDir>/<name> into <resDir>/<name without ".tavex">.ts through a temporary file
// that is renamed into place once complete.
Conversion convertSegment(const std::string& resDir, const std::string& name,
                          const support::log::LoggerPtr& log);

// The segment files of resDir to convert now, oldest first: every one without its .ts but the
// newest, which the writer may still be filling; the newest too once it has kept its size and
// time for kStablePeriods periods.
class SegmentPicker {
 public:
  std::vector<std::string> Pick(const std::string& resDir, const support::log::LoggerPtr& log,
                                support::Clock::TimePoint now, std::chrono::seconds period);

 private:
  struct Seen {
    int64_t size = -1;
    int64_t mtimeNs = -1;
    support::Clock::TimePoint since;  // first seen with this size and time
  };
  std::map<std::string, Seen> tracked_;  // by path: the held-back files of each directory
};

// The conversion task of one camera: passes over its resolution directories (those of the
// camera directory at each pass, in name order) until stop is requested.
void conversionTask(std::stop_token stop, std::string dataDir, std::string cameraName,
                    support::log::LoggerPtr log, ProcOptions options);

// Camera discovery, repeated every discoveryPeriod: each new camera directory gets its logger and
// its two tasks; cameras already known keep theirs. Owns the tasks.
class Cameras {
 public:
  Cameras(std::string dir, support::log::LoggerPtr mainLog, ProcOptions options);
  ~Cameras();  // stops and joins every task

  // One look at the data directory. An error ends start-up ("Failed to create flow"); a missing
  // data directory is not one: it is reported once and looked for again.
  support::Status Discover();
  // Discover() every discoveryPeriod until stop, or until discoveryRounds looks are done.
  support::Status Run(std::stop_token stop);

  std::vector<std::string> Known() const;

 private:
  std::string dir_;
  support::log::LoggerPtr log_;
  ProcOptions options_;
  bool reportedMissing_ = false;
  bool listed_ = false;
  std::set<std::string> known_;
  std::vector<std::jthread> tasks_;
};

// Start-up of the reader's camera work: returns an error when start-up fails; otherwise it
// never returns.
support::Status CreateVideo(std::string_view dir);

}  // namespace unpacker
