#include "writer/internal/ingest/session/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "camcore/proto/common/timestamp.h"
#include "media/h264/nalu.h"
#include "media/h264/random_access.h"
#include "media/h265/nalu.h"
#include "support/io.h"
#include "support/log/line_logger.h"
#include "writer/pkg/storage/file_manager.h"

namespace writer::ingest::session {
namespace {

using support::log::Err;

// Taken names are skipped over; a directory full of them is a fault, not a reason to spin.
constexpr int kMaxNameAttempts = 1000;
// Bytes of a record besides its NAL units (length, count, type, time, NAL count), for the
// queue's memory bound.
constexpr size_t kRecordOverhead = 4 + 4 + 1 + 8 + 4;
constexpr auto kDropLogEvery = std::chrono::seconds(1);
// The longest a rotation waits for a key frame, whatever the stream's groups of pictures.
constexpr auto kMaxIdrWait = std::chrono::seconds(30);

// The wall clock as it read when an access unit arrived: files are named by their content's
// start, not by when the writer thread got to them.
class ArrivalClock : public support::Clock {
 public:
  explicit ArrivalClock(TimePoint at) : at_(at) {}
  TimePoint Now() const override { return at_; }
  MonoPoint Monotonic() const override { return {}; }
  void SleepFor(Duration) override {}

 private:
  TimePoint at_;
};

}  // namespace

Recorder::Recorder(RecorderConfig cfg) : cfg_(std::move(cfg)) {
  sps_ = cfg_.Sps;
  pps_ = cfg_.Pps;
  if (cfg_.H265) {
    const std::vector<uint8_t> sets[] = {cfg_.Vps, cfg_.Sps, cfg_.Pps};
    h265Sets_.Preset(sets);
  }
  seg_.Duration = std::to_string(cfg_.Period);
  support::writeq::Pool* queue = cfg_.Queue;
  if (queue == nullptr) {
    support::writeq::Limits now;
    now.Threads = 0;
    ownQueue_ = std::make_unique<support::writeq::Pool>(now);
    queue = ownQueue_.get();
  }
  stream_ = queue->NewStream(*this);
}

Recorder::~Recorder() { Close(); }

support::Result<storage::SegmentFile> Recorder::openNext(std::string_view* failure,
                                                         support::Clock::TimePoint wall) {
  const ArrivalClock arrived(wall);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // The directory may have been removed under a running recording; make it again.
    (void)storage::MakeResolutionDir(cfg_.FileName->Path);
    const int64_t before = cfg_.FileName->Number;
    std::string path = cfg_.FileName->SetNumNTime(storage::kSegmentExtension, arrived);
    auto file = storage::SegmentFile::Create(path);
    if (!file) {
      if (file.error().Is(storage::ErrFileExists())) continue;
      cfg_.FileName->Number = before;  // nothing was made: the number is still free
      *failure = "creating file error:";
      return support::Fail(file.error());
    }
    storage::Segment header;
    header.Date = camcore::common::TimestampText(wall);
    header.Duration = std::to_string(cfg_.Period);
    const std::string& id = cfg_.CameraName;
    support::Status st = storage::WriteInt32(*file, static_cast<int32_t>(id.size()));
    *failure = "write StreamID length error:";
    if (st) {
      st = file->Write(std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
      *failure = "write StreamID error:";
    }
    if (st) {
      st = storage::WriteHeader(*file, header);
      *failure = "write header error:";
    }
    if (!st) {
      ::unlink(path.c_str());  // a file without its beginning is of no use to anyone
      cfg_.FileName->Number = before;
      return support::Fail(st.error());
    }
    files_.push_back(path);
    file->Buffered();
    stats_->SegmentStarted(wall);
    return std::move(*file);
  }
  *failure = "creating file error:";
  return support::Fail("every file name of " + cfg_.FileName->Path + " is taken");
}

support::Status Recorder::Open() {
  std::lock_guard lock(mu_);
  period_.emplace(std::chrono::seconds(cfg_.Period), cfg_.Clock->Now(), cfg_.Clock->Monotonic());
  // The first file opens at the first access unit it can be decoded from; a directory that
  // can't be made fails the session now, so that it is tried again.
  if (auto st = storage::MkdirAll(cfg_.FileName->Path); !st) {
    cfg_.CamLog->Error("creating file error:", {Err(st.error())});
    return support::Fail(st.error());
  }
  return {};
}

bool Recorder::rotate(support::Clock::MonoPoint now, support::Clock::TimePoint wall) {
  std::string_view failure;
  auto next = openNext(&failure, wall);
  if (!next) {
    // The old file (if any) takes the records until a later try succeeds. A disk that stays
    // full would fail every second: say so once per run of the same failure.
    failedAt_ = now;
    if (next.error().Text() != lastFailure_) {
      lastFailure_ = next.error().Text();
      cfg_.CamLog->Error(failure, {Err(next.error())});
      cfg_.MainLog->Error(failure, {Err(next.error())});
    }
    return false;
  }
  flushFile();
  file_ = std::move(*next);  // closes the old file, now that the new one is complete
  records_ = 0;
  broken_ = false;
  due_ = false;
  failedAt_.reset();
  lastFailure_.clear();
  if (std::exchange(opened_, true)) {
    cfg_.CamLog->Info("new file for recording created");
    support::log::Println("new file for recording created");
  }
  return true;
}

void Recorder::learnKeyFrame(support::Clock::MonoPoint now) {
  if (lastKeyFrame_) {
    longestGop_ = std::max(
        longestGop_, std::chrono::duration_cast<support::Clock::Duration>(now - *lastKeyFrame_));
  }
  lastKeyFrame_ = now;
}

support::Clock::Duration Recorder::idrWait() const {
  // A key frame is due within the longest group of pictures seen so far, and a second for the
  // jitter of its arrival; never less than the configured wait.
  auto learned = longestGop_ + std::chrono::seconds(1);
  return std::clamp<support::Clock::Duration>(learned, cfg_.IdrWait, kMaxIdrWait);
}

bool Recorder::mayRetry(support::Clock::MonoPoint now) const {
  return !failedAt_ || now - *failedAt_ >= cfg_.RetryAfter;
}

std::shared_ptr<const rtp::Unit> Recorder::withVpsSpsPps(std::shared_ptr<const rtp::Unit> nalus) {
  if (!h265Sets_.Learn(*nalus)) return nalus;
  // The unit may be shared with the live view, so the new one is a copy.
  auto out = std::make_shared<rtp::Unit>(*nalus);
  h265Sets_.Apply(*out);
  return out;
}

std::shared_ptr<const rtp::Unit> Recorder::withParameterSets(
    std::shared_ptr<const rtp::Unit> nalus) {
  bool hasSps = false, hasPps = false;
  for (const auto& nal : *nalus) {
    switch (h264::TypeOf(nal)) {
      case static_cast<uint8_t>(h264::NaluType::kSps):
        sps_ = nal;
        hasSps = true;
        break;
      case static_cast<uint8_t>(h264::NaluType::kPps):
        pps_ = nal;
        hasPps = true;
        break;
      default:
        break;
    }
  }
  if ((hasSps && hasPps) || sps_.empty() || pps_.empty() || !h264::IsRandomAccess(*nalus)) {
    return nalus;
  }
  // Every file must decode on its own: the reader starts each transport stream afresh. The unit
  // may be shared with the live view, so the new one is a copy.
  auto out = std::make_shared<rtp::Unit>();
  out->reserve(nalus->size() + 2);
  out->push_back(sps_);
  out->push_back(pps_);
  for (const auto& nal : *nalus) {
    if (!h264::IsType(nal, h264::NaluType::kSps) && !h264::IsType(nal, h264::NaluType::kPps)) {
      out->push_back(nal);
    }
  }
  return out;
}

int64_t Recorder::storedPts(int64_t pts, support::Clock::MonoPoint now) {
  if (rebase_ && lastPts_) {
    // The stream's clock started again: go on from the last stored time by the time that
    // passed, so that times only grow and a file holds as much time as it lasted.
    constexpr int64_t kTicksPerSecond = 90000;
    auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - lastAt_).count();
    int64_t ticks = std::max<int64_t>(gap * kTicksPerSecond / 1'000'000, 1);
    ptsShift_ = *lastPts_ + ticks - pts;
  }
  rebase_ = false;
  int64_t stored = pts + ptsShift_;
  lastPts_ = stored;
  lastAt_ = now;
  return stored;
}

void Recorder::Write(int64_t pts, std::vector<std::vector<uint8_t>> nalus) {
  const auto now = cfg_.Clock->Monotonic();
  const auto wall = cfg_.Clock->Now();
  size_t bytes = kRecordOverhead;
  for (const auto& nal : nalus) bytes += 4 + nal.size();
  stats_->Received(bytes);
  // One unit, shared by the file's write and the live view.
  auto unit = std::make_shared<const rtp::Unit>(std::move(nalus));
  if (cfg_.Live) cfg_.Live->Video({unit, pts, wall});
  size_t lost = stream_->Push(bytes, [this, pts, now, wall, unit = std::move(unit)]() mutable {
    write(pts, std::move(unit), now, wall);
  });
  if (lost > 0) dropped(lost, now);
}

void Recorder::dropped(size_t n, support::Clock::MonoPoint now) {
  stats_->Dropped(n);
  std::lock_guard lock(dropMu_);
  unlogged_ += n;
  if (droppedLogAt_ && now - *droppedLogAt_ < kDropLogEvery) return;
  cfg_.CamLog->Warn("write queue full, access units dropped:",
                    {support::log::Text("count", std::to_string(unlogged_))});
  unlogged_ = 0;
  droppedLogAt_ = now;
}

void Recorder::write(int64_t pts, std::shared_ptr<const rtp::Unit> unit,
                     support::Clock::MonoPoint now, support::Clock::TimePoint wall) {
  std::lock_guard lock(mu_);
  // Decoding may start at an IDR picture or at a recovery point (an open GOP's I picture); in
  // H.265 at an IRAP picture.
  const std::shared_ptr<const rtp::Unit> nalus =
      cfg_.H265 ? withVpsSpsPps(std::move(unit)) : withParameterSets(std::move(unit));
  const bool idr = cfg_.H265 ? h265::HoldsIrap(*nalus) : h264::IsRandomAccess(*nalus);
  if (idr) learnKeyFrame(now);
  if (working_) return;  // between two files, while the transport changes
  if (!opened_) {
    // The recording starts at its first picture that decodes on its own.
    if (!idr || !mayRetry(now) || !rotate(now, wall)) return;
  } else if (gap_) {
    // Pictures before the first IDR one after the break can't be decoded: they are dropped.
    if (!idr && now - gapSince_ < idrWait()) return;
    if (!mayRetry(now) || !rotate(now, wall)) return;
    gap_ = false;
  } else if (due_ && file_ && (idr || now - dueAt_ >= idrWait()) && mayRetry(now)) {
    rotate(now, wall);
  }
  if (!file_ || broken_) {
    cfg_.CamLog->Error("write segment error:",
                       {Err(support::Error("no segment file is open for writing"))});
    stats_->WriteFailed();
    return;
  }
  int64_t at = file_->Size();
  if (auto st = storage::WriteAccessUnit(
          *file_, cfg_.H265 ? storage::kH265AccessUnit : storage::kH264AccessUnit,
          storedPts(pts, now), *nalus);
      !st) {
    cfg_.CamLog->Error("write segment error:", {Err(st.error())});
    stats_->WriteFailed();
    // Cut the partial record off so that the records after it stay readable.
    if (!file_->Truncate(at)) broken_ = true;
    return;
  }
  file_->EndRecord();
  ++records_;
  // Counted as stored once the write-behind buffer reaches the file (flushFile): a full disk
  // takes records into the buffer and not onto the disk.
}

void Recorder::flushFile() {
  if (!file_) return;
  bool ok = file_->Flush([&](const support::Error& e) {
    cfg_.CamLog->Error("write segment error:", {Err(e)});
    stats_->WriteFailed();
  });
  auto flushed = file_->LastFlush();
  stats_->Stored(static_cast<uint64_t>(flushed.Bytes), flushed.Records);
  if (!ok) broken_ = true;
}

void Recorder::EndBatch() {
  std::lock_guard lock(mu_);
  flushFile();
}

void Recorder::tick(support::Clock::MonoPoint now) {
  // A file that holds no record yet takes the next period too.
  if (!file_ || gap_ || working_ || records_ == 0 || due_) return;
  due_ = true;
  dueAt_ = now;
}

void Recorder::WriteAudio(int64_t pts, std::span<const int16_t> samples) {
  if (cfg_.Live && cfg_.LiveAudio) {
    std::vector<decode::AacEncoder::Unit> units;
    if (cfg_.LiveAudio->Encode(pts, samples, units)) {
      const auto wall = cfg_.Clock->Now();
      for (auto& u : units) {
        cfg_.Live->Audio({std::make_shared<const std::vector<uint8_t>>(std::move(u.Bytes)), u.Pts,
                          decode::AacEncoder::kFrameSamples, wall});
      }
    }
  }
  // Through the video's queue: each record lands in the file its time belongs to.
  std::vector<int16_t> copy(samples.begin(), samples.end());
  size_t lost = stream_->Push(kRecordOverhead + 2 * copy.size(),
                              [this, pts, copy = std::move(copy)] { writeAudio(pts, copy); });
  if (lost > 0) dropped(lost, cfg_.Clock->Monotonic());
}

void Recorder::writeAudio(int64_t pts, std::span<const int16_t> samples) {
  std::lock_guard lock(mu_);
  // The video's writes report a missing file; across a break audio waits until the video has
  // set the new times.
  if (!file_ || broken_ || working_ || gap_ || rebase_) return;
  // Nor before the first picture: a file that starts with sound alone starts playing before
  // its pictures can.
  if (!lastPts_) return;
  seg_.Packet.Type = storage::kAudioSamples;
  // The video's shift, from 90 kHz to 8 kHz ticks, rounded down.
  const int64_t shift = ptsShift_ >= 0 ? ptsShift_ * 8 / 90 : -((-ptsShift_ * 8 + 89) / 90);
  seg_.Packet.Pts = pts + shift;
  seg_.Packet.H264AUs.clear();
  seg_.Packet.LPCMSamples.resize(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {  // little-endian whatever the host
    const auto v = static_cast<uint16_t>(samples[i]);
    seg_.Packet.LPCMSamples[2 * i] = static_cast<uint8_t>(v & 0xFF);
    seg_.Packet.LPCMSamples[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  int64_t at = file_->Size();
  auto st = storage::WriteInterleavedPacket(*file_, seg_);
  seg_.Packet.LPCMSamples.clear();
  if (!st) {
    cfg_.CamLog->Error("write segment error:", {Err(st.error())});
    if (!file_->Truncate(at)) broken_ = true;
    return;
  }
  file_->EndRecord();
}

void Recorder::Tick() {
  stream_->Run([this, now = cfg_.Clock->Monotonic()] {
    std::lock_guard lock(mu_);
    tick(now);
  });
}

void Recorder::BreakAtNextBoundary(std::function<void()> work) {
  std::lock_guard lock(mu_);
  breakWork_ = std::move(work);
}

bool Recorder::due() { return period_ && period_->Due(cfg_.Clock->Now(), cfg_.Clock->Monotonic()); }

std::function<void()> Recorder::takeBreak() {
  std::lock_guard lock(mu_);
  return std::exchange(breakWork_, nullptr);
}

void Recorder::Poll() {
  if (!due()) return;
  if (auto work = takeBreak()) {
    runBreak(std::move(work));
  } else {
    Tick();
  }
}

void Recorder::runBreak(std::function<void()> work) {
  // The access units queued before the boundary still go into the old file; those that come
  // while work runs are dropped when their turn comes.
  stream_->Run([this] {
    std::lock_guard lock(mu_);
    working_ = true;
    rebase_ = true;
    if (file_ && records_ > 0) {
      flushFile();
      file_.reset();
      records_ = 0;
      due_ = false;
      gap_ = true;
    }
  });
  work();
  stream_->Run([this, now = cfg_.Clock->Monotonic()] {
    std::lock_guard lock(mu_);
    working_ = false;
    gapSince_ = now;
  });
}

support::Clock::Duration Recorder::untilNextLook() const {
  // Short sleeps, so that a step of the wall clock is seen within a second.
  constexpr support::Clock::Duration kLook = std::chrono::seconds(1);
  auto until = period_ ? period_->Next() - cfg_.Clock->Now() : kLook;
  return std::clamp<support::Clock::Duration>(
      std::chrono::duration_cast<support::Clock::Duration>(until), support::Clock::Duration::zero(),
      kLook);
}

void Recorder::StartTicker() {
  if (cfg_.Loop != nullptr) {
    std::lock_guard lock(tickMu_);
    tickStopped_ = false;
    scheduleTick();
    return;
  }
  ticker_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      if (!cfg_.Clock->SleepFor(untilNextLook(), stop)) return;
      Poll();
    }
  });
}

void Recorder::scheduleTick() {
  if (tickStopped_) return;
  tickTimer_ = cfg_.Loop->After(untilNextLook(), [this] { onTick(); });
}

void Recorder::onTick() {
  std::function<void()> work;
  if (due()) {
    work = takeBreak();
    if (!work) Tick();
  }
  std::lock_guard lock(tickMu_);
  if (!work) {
    scheduleTick();
    return;
  }
  // The break's work may wait for the network (a new SETUP), which the loop serves: it runs on
  // the workers, and the ticks go on once it is done.
  postBreak(std::move(work), true);
}

void Recorder::postBreak(std::function<void()> work, bool fromTick) {
  if (tickStopped_) return;
  breaking_ = true;
  cfg_.Breaks->Post([this, work = std::move(work), fromTick]() mutable {
    runBreak(work);
    work = nullptr;
    std::lock_guard lock(tickMu_);
    breaking_ = false;
    if (fromTick) scheduleTick();  // else the ticks never stopped
    breakDone_.notify_all();
  });
}

void Recorder::BreakNow(std::function<void()> work) {
  {
    std::lock_guard lock(tickMu_);
    if (cfg_.Loop != nullptr && cfg_.Breaks != nullptr && !tickStopped_ && !breaking_) {
      postBreak(std::move(work), false);
      return;
    }
  }
  BreakAtNextBoundary(std::move(work));
}

void Recorder::stopTicker() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  if (cfg_.Loop == nullptr) return;
  // Each tick schedules the next under tickMu_ unless stopped: cancel the latest until none
  // follows it.
  for (;;) {
    support::event::Loop::Id id;
    {
      std::lock_guard lock(tickMu_);
      tickStopped_ = true;
      id = std::exchange(tickTimer_, 0);
    }
    if (id == 0) break;
    cfg_.Loop->Cancel(id);
  }
  std::unique_lock lock(tickMu_);
  breakDone_.wait(lock, [&] { return !breaking_; });
}

void Recorder::Close() {
  if (cfg_.Live) cfg_.Live->End();
  stopTicker();
  stream_->Flush();
  {
    std::lock_guard lock(dropMu_);
    if (unlogged_ > 0) {
      cfg_.CamLog->Warn("write queue full, access units dropped:",
                        {support::log::Text("count", std::to_string(unlogged_))});
      unlogged_ = 0;
    }
  }
  std::lock_guard lock(mu_);
  flushFile();
  file_.reset();
}

std::vector<std::string> Recorder::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}

}  // namespace writer::ingest::session
