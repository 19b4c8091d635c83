// Segment recording of one session: H.264 access units into one segment file per period.
//
// The first file opens at the first access unit it can be decoded from (an IDR picture or a
// recovery point) and runs to the next boundary; every file is named by the arrival time of its
// first access unit. Boundaries are those of the wall clock, followed through its steps
// (support::PeriodTicker). A boundary only marks a rotation as due; the next access unit holding
// an IDR slice, whole or damaged, then opens the new file, so that every file starts at a picture
// it can be decoded from. Loss never holds a file open for long: once the longest group of
// pictures seen (plus a second, at least IdrWait, at most 30 s) has passed since the boundary,
// any access unit starts the new file. A file is only ever swapped for the next one when it holds a
// record, so no file is made that holds only its header. A new file is complete (stream identifier
// and header written) before the old one is closed, and a record lands whole in one file: the
// recording lock guards the current file and the record.
//
// The disk is kept off the receiving task: Write and the boundaries only queue work on a stream
// of a write-behind pool (support::writeq), whose writer threads lay the records out into the
// file's buffer and write it in large pieces, so a stalled disk never holds up reception. When
// the queue is full the oldest access units not yet written are dropped, counted in the
// per-camera log once a second. Without a pool everything happens before Write returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "camcore/proto/common/types.h"
#include "media/h265/irap_parameter_sets.h"
#include "media/rtp/depacketizer.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/event/loop.h"
#include "support/log/logger.h"
#include "support/writeq/queue.h"
#include "writer/internal/ingest/decode/aac_encoder.h"
#include "writer/internal/live/hub.h"
#include "writer/internal/metrics/camera_stats.h"
#include "writer/pkg/storage/file.h"
#include "writer/pkg/storage/segment_file.h"

namespace writer::ingest::session {

struct RecorderConfig {
  std::string CameraName;  // the stream identifier of every file
  int Period = 60;
  camcore::common::FileName* FileName = nullptr;  // the session's; advanced for every new file
  support::log::LoggerPtr CamLog;
  support::log::LoggerPtr MainLog;
  support::Clock* Clock = &support::SystemClock();
  // Parameter sets of the session description, put in front of IDR access units without their
  // own until the stream brings some.
  std::vector<uint8_t> Sps;
  std::vector<uint8_t> Pps;
  // H.265 access units (type 3 records): rotated at IRAP pictures, which get the VPS, SPS and
  // PPS in front.
  bool H265 = false;
  std::vector<uint8_t> Vps;
  // How long after a boundary the next file waits at least for an IDR access unit; longer when
  // the stream's groups of pictures are: up to the longest seen plus a second, at most 30 s.
  std::chrono::milliseconds IdrWait{2000};
  // A failed rotation is tried again no sooner than this.
  std::chrono::milliseconds RetryAfter{1000};
  // Takes the writes off the caller's task; nullptr writes before Write returns.
  support::writeq::Pool* Queue = nullptr;
  // Where the ticker runs, as timers; nullptr gives it a task of its own, sleeping on clock.
  support::event::Loop* Loop = nullptr;
  // With Loop: where a break's work runs (it waits for the network, which the loop serves).
  support::event::Workers* Breaks = nullptr;
  // Given every access unit as it comes, before it is queued for the disk, and ended at Close.
  std::shared_ptr<live::Sink> Live;
  // With Live: encodes the audio for it (the files keep theirs as it is).
  std::shared_ptr<decode::AacEncoder> LiveAudio;
};

class Recorder : private support::writeq::Sink {
 public:
  explicit Recorder(RecorderConfig cfg);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens the first file and writes its beginning; a failure is logged and returned.
  [[nodiscard]] support::Status Open();
  // Stores one access unit, NAL units without start codes, pts in 90 kHz ticks.
  void Write(int64_t pts, std::vector<std::vector<uint8_t>> nalus);
  // Stores 8 kHz mono samples as one audio record, pts in 8 kHz ticks of the first sample.
  void WriteAudio(int64_t pts, std::span<const int16_t> samples);
  // A period boundary.
  void Tick();
  // Looks at the clock and ticks when a boundary of the wall clock has passed.
  void Poll();
  // Runs Poll from now on, until Close: as timers of the configured loop, else on a task of its
  // own.
  void StartTicker();
  // At the next boundary the current file ends at once and work runs on the ticker's task, or on
  // the configured Breaks when the ticker runs on a loop (a transport change:
  // nothing arrives meanwhile). Access units after it are dropped until an IDR
  // one starts the next file (or IdrWait has passed), and their times go on from those before
  // the break, as far as the monotonic clock says they are apart.
  void BreakAtNextBoundary(std::function<void()> work);
  // The same at once, when the ticker runs on a loop (else at the next boundary): the current
  // file ends now.
  void BreakNow(std::function<void()> work);
  // Stops the ticker, writes what waits and closes the current file.
  void Close();

  // Files created so far, for tests.
  std::vector<std::string> Files() const;

 private:
  // Creates the next file and writes its beginning; nothing is left behind on failure.
  support::Result<storage::SegmentFile> openNext(std::string_view* failure,
                                                 support::Clock::TimePoint wall);
  // On the writer: one access unit, as it arrived at now.
  void write(int64_t pts, std::shared_ptr<const rtp::Unit> nalus, support::Clock::MonoPoint now,
             support::Clock::TimePoint wall);
  void writeAudio(int64_t pts, std::span<const int16_t> samples);
  // Writes the current file's buffer; the caller holds mu_.
  void flushFile();
  void EndBatch() override;
  // On the receiving task: counts access units the full queue dropped, logs once a second.
  void dropped(size_t n, support::Clock::MonoPoint now);
  // Swaps the current file for a new one; false when that failed (logged, tried again later).
  bool rotate(support::Clock::MonoPoint now, support::Clock::TimePoint wall);
  // Key frames seen: the longest group of pictures so far, and how long a rotation waits.
  void learnKeyFrame(support::Clock::MonoPoint now);
  support::Clock::Duration idrWait() const;
  void tick(support::Clock::MonoPoint now);
  // The ticker's steps: a boundary has passed; the break waiting for it; its run.
  bool due();
  std::function<void()> takeBreak();
  void runBreak(std::function<void()> work);
  // How long the ticker sleeps before it looks again.
  support::Clock::Duration untilNextLook() const;
  // On the loop: the next look; the caller holds tickMu_.
  void scheduleTick();
  void onTick();
  // Runs a break's work on the Breaks workers; the caller holds tickMu_.
  void postBreak(std::function<void()> work, bool fromTick);
  void stopTicker();
  bool mayRetry(support::Clock::MonoPoint now) const;
  int64_t storedPts(int64_t pts, support::Clock::MonoPoint now);
  // nalus, or a copy with the parameter sets in front when it needs them.
  // The H.265 counterpart of withParameterSets.
  std::shared_ptr<const rtp::Unit> withVpsSpsPps(std::shared_ptr<const rtp::Unit> nalus);
  std::shared_ptr<const rtp::Unit> withParameterSets(std::shared_ptr<const rtp::Unit> nalus);

  RecorderConfig cfg_;
  // What the camera's metrics say of what it receives and stores.
  std::shared_ptr<metrics::CameraStats> stats_ = metrics::Camera(cfg_.CameraName);
  std::optional<support::PeriodTicker> period_;  // used by the ticker's task (or a test) only
  mutable std::mutex mu_;                        // the recording lock: guards everything below
  std::optional<storage::SegmentFile> file_;
  bool opened_ = false;  // the first file has been made
  std::optional<support::Clock::MonoPoint> lastKeyFrame_;
  support::Clock::Duration longestGop_{};
  int64_t records_ = 0;  // in file_
  bool broken_ = false;  // a write could not be cut off: no more records into this file
  storage::Segment seg_;
  bool due_ = false;  // a boundary has passed since file_ was opened
  support::Clock::MonoPoint dueAt_{};
  std::optional<support::Clock::MonoPoint> failedAt_;  // the last failed rotation
  std::string lastFailure_;                            // its text, logged once per run of them
  // A break: the work runs (working_), then the next file waits for an IDR access unit (gap_).
  std::function<void()> breakWork_;
  bool working_ = false;
  bool gap_ = false;
  support::Clock::MonoPoint gapSince_{};
  // Stored times: pts + ptsShift_. After a break the stream's own times start again.
  bool rebase_ = false;
  int64_t ptsShift_ = 0;
  std::optional<int64_t> lastPts_;  // the last stored time, written at lastAt_
  support::Clock::MonoPoint lastAt_{};
  std::vector<uint8_t> sps_, pps_;
  h265::IrapParameterSets h265Sets_;
  std::vector<std::string> files_;

  std::mutex dropMu_;  // guards the two below
  uint64_t unlogged_ = 0;
  std::optional<support::Clock::MonoPoint> droppedLogAt_;

  std::unique_ptr<support::writeq::Pool> ownQueue_;  // when the config gives none
  std::unique_ptr<support::writeq::Stream> stream_;
  std::jthread ticker_;  // without a loop

  std::mutex tickMu_;  // guards the fields below
  std::condition_variable breakDone_;
  bool tickStopped_ = true;
  support::event::Loop::Id tickTimer_ = 0;  // the pending look, 0 when none
  bool breaking_ = false;                   // a break's work is on the workers
};

}  // namespace writer::ingest::session
