#include "writer/internal/ingest/rtsp/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "camcore/proto/common/timestamp.h"
#include "support/io.h"
#include "support/log/line_logger.h"
#include "writer/pkg/storage/file_manager.h"

namespace writer::ingest {
namespace {

using support::log::Err;

constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
// Taken names are skipped over; a directory full of them is a fault, not a reason to spin.
constexpr int kMaxNameAttempts = 1000;

const support::Error& ErrExists() {
  static const support::Error e("file exists");
  return e;
}

uint8_t NalType(const std::vector<uint8_t>& nal) {
  return nal.empty() ? 0 : static_cast<uint8_t>(nal[0] & kNalTypeMask);
}

}  // namespace

support::Result<SegmentFile> SegmentFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    support::Error e = support::SysError("open", path, errno);
    if (errno == EEXIST) return support::Fail(support::Error(e.Text(), ErrExists()));
    return support::Fail(e);
  }
  return SegmentFile(storage::UniqueFd(fd), path);
}

support::Status SegmentFile::Write(std::span<const uint8_t> data) {
  ORV_RETURN_IF_ERROR(support::WriteAll(fd_.get(), data, path_));
  size_ += static_cast<int64_t>(data.size());
  return {};
}

support::Status SegmentFile::Truncate(int64_t size) {
  if (::ftruncate(fd_.get(), size) != 0 || ::lseek(fd_.get(), size, SEEK_SET) < 0) {
    return support::Fail(support::SysError("truncate", path_, errno));
  }
  size_ = size;
  return {};
}

Recorder::Recorder(RecorderConfig cfg) : cfg_(std::move(cfg)) {
  sps_ = cfg_.sps;
  pps_ = cfg_.pps;
  seg_.Duration = std::to_string(cfg_.period);
}

Recorder::~Recorder() { Close(); }

support::Result<SegmentFile> Recorder::openNext(std::string_view* failure) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // The directory may have been removed under a running recording; make it again.
    (void)storage::MkdirAll(cfg_.fileName->Path);
    const int64_t before = cfg_.fileName->Number;
    std::string path = cfg_.fileName->SetNumNTime(storage::kSegmentExtension, *cfg_.clock);
    auto file = SegmentFile::Create(path);
    if (!file) {
      if (file.error().Is(ErrExists())) continue;
      cfg_.fileName->Number = before;  // nothing was made: the number is still free
      *failure = "creating file error:";
      return support::Fail(file.error());
    }
    storage::Segment header;
    header.Date = common::TimestampText(cfg_.clock->Now());
    header.Duration = std::to_string(cfg_.period);
    const std::string& id = cfg_.cameraName;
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
      cfg_.fileName->Number = before;
      return support::Fail(st.error());
    }
    files_.push_back(path);
    return std::move(*file);
  }
  *failure = "creating file error:";
  return support::Fail("every file name of " + cfg_.fileName->Path + " is taken");
}

support::Status Recorder::Open() {
  std::lock_guard lock(mu_);
  period_.emplace(std::chrono::seconds(cfg_.period), cfg_.clock->Now(), cfg_.clock->Monotonic());
  std::string_view failure;
  auto file = openNext(&failure);
  if (!file) {
    cfg_.camLog->Error(failure, {Err(file.error())});
    return support::Fail(file.error());
  }
  file_ = std::move(*file);
  records_ = 0;
  return {};
}

bool Recorder::rotate(support::Clock::MonoPoint now) {
  std::string_view failure;
  auto next = openNext(&failure);
  if (!next) {
    // The old file (if any) takes the records until a later try succeeds. A disk that stays
    // full would fail every second: say so once per run of the same failure.
    failedAt_ = now;
    if (next.error().Text() != lastFailure_) {
      lastFailure_ = next.error().Text();
      cfg_.camLog->Error(failure, {Err(next.error())});
      cfg_.mainLog->Error(failure, {Err(next.error())});
    }
    return false;
  }
  file_ = std::move(*next);  // closes the old file, now that the new one is complete
  records_ = 0;
  broken_ = false;
  due_ = false;
  failedAt_.reset();
  lastFailure_.clear();
  cfg_.camLog->Info("new file for recording created");
  support::log::Println("new file for recording created");
  return true;
}

bool Recorder::mayRetry(support::Clock::MonoPoint now) const {
  return !failedAt_ || now - *failedAt_ >= cfg_.retryAfter;
}

void Recorder::withParameterSets(std::vector<std::vector<uint8_t>>& nalus) {
  bool hasSps = false, hasPps = false, idr = false;
  for (const auto& nal : nalus) {
    switch (NalType(nal)) {
      case kNalSps:
        sps_ = nal;
        hasSps = true;
        break;
      case kNalPps:
        pps_ = nal;
        hasPps = true;
        break;
      case kNalIdr:
        idr = true;
        break;
      default:
        break;
    }
  }
  if (!idr || (hasSps && hasPps) || sps_.empty() || pps_.empty()) return;
  // Every file must decode on its own: the reader starts each transport stream afresh.
  std::vector<std::vector<uint8_t>> out;
  out.reserve(nalus.size() + 2);
  out.push_back(sps_);
  out.push_back(pps_);
  for (auto& nal : nalus) {
    uint8_t t = NalType(nal);
    if (t != kNalSps && t != kNalPps) out.push_back(std::move(nal));
  }
  nalus = std::move(out);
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
  std::lock_guard lock(mu_);
  withParameterSets(nalus);
  bool idr = false;
  for (const auto& nal : nalus) idr = idr || NalType(nal) == kNalIdr;
  const auto now = cfg_.clock->Monotonic();
  if (working_) return;  // between two files, while the transport changes
  if (gap_) {
    // Pictures before the first IDR one after the break can't be decoded: they are dropped.
    if (!idr && now - gapSince_ < cfg_.idrWait) return;
    if (!mayRetry(now) || !rotate(now)) return;
    gap_ = false;
  } else if (due_ && file_ && (idr || now - dueAt_ >= cfg_.idrWait) && mayRetry(now)) {
    rotate(now);
  }
  if (!file_ || broken_) {
    cfg_.camLog->Error("write segment error:",
                       {Err(support::Error("no segment file is open for writing"))});
    return;
  }
  seg_.Packet.Type = storage::kH264AccessUnit;
  seg_.Packet.Pts = storedPts(pts, now);
  seg_.Packet.H264AUs = std::move(nalus);
  int64_t at = file_->Size();
  if (auto st = storage::WriteInterleavedPacket(*file_, seg_); !st) {
    cfg_.camLog->Error("write segment error:", {Err(st.error())});
    // Cut the partial record off so that the records after it stay readable.
    if (!file_->Truncate(at)) broken_ = true;
    return;
  }
  ++records_;
}

void Recorder::tick(support::Clock::MonoPoint now) {
  // A file that holds no record yet takes the next period too.
  if (!file_ || gap_ || working_ || records_ == 0 || due_) return;
  due_ = true;
  dueAt_ = now;
}

void Recorder::Tick() {
  std::lock_guard lock(mu_);
  tick(cfg_.clock->Monotonic());
}

void Recorder::BreakAtNextBoundary(std::function<void()> work) {
  std::lock_guard lock(mu_);
  breakWork_ = std::move(work);
}

void Recorder::Poll() {
  if (!period_ || !period_->Due(cfg_.clock->Now(), cfg_.clock->Monotonic())) return;
  std::function<void()> work;
  {
    std::lock_guard lock(mu_);
    const auto now = cfg_.clock->Monotonic();
    if (!breakWork_) {
      tick(now);
      return;
    }
    work = std::exchange(breakWork_, nullptr);
    working_ = true;
    rebase_ = true;
    if (file_ && records_ > 0) {
      file_.reset();
      records_ = 0;
      due_ = false;
      gap_ = true;
    }
  }
  work();
  std::lock_guard lock(mu_);
  working_ = false;
  gapSince_ = cfg_.clock->Monotonic();
}

void Recorder::StartTicker() {
  ticker_ = std::jthread([this](std::stop_token stop) {
    // Short sleeps, so that a step of the wall clock is seen within a second.
    constexpr support::Clock::Duration kLook = std::chrono::seconds(1);
    for (;;) {
      auto until = period_ ? period_->Next() - cfg_.clock->Now() : kLook;
      auto wait = std::clamp<support::Clock::Duration>(
          std::chrono::duration_cast<support::Clock::Duration>(until),
          support::Clock::Duration::zero(), kLook);
      if (!cfg_.clock->SleepFor(wait, stop)) return;
      Poll();
    }
  });
}

void Recorder::Close() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  std::lock_guard lock(mu_);
  file_.reset();
}

std::vector<std::string> Recorder::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}

}  // namespace writer::ingest
