#include "reader/internal/processor/h264-aac_muxer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <string>

#include "media/h264/nalu.h"
#include "media/h264/random_access.h"
#include "support/io.h"

namespace reader::processor {
namespace {

constexpr size_t kVideoTrack = 0;
constexpr size_t kAudioTrack = 1;
constexpr int64_t kVideoClock = 90000;
constexpr int64_t kAudioClock = 8000;

// One set for the whole process, shared by every muxer of every camera.
std::atomic<uint64_t> gHanded{0};
std::atomic<uint64_t> gTyped{0};
std::atomic<uint64_t> gIdr{0};

std::vector<mpegts::Track> declaredTracks() {
  return {
      {0x100, mpegts::CodecKind::kH264, {}},
      // AAC LC, 8000 Hz, one channel: what ConvertLPCMToAAC makes.
      {0x101, mpegts::CodecKind::kMpeg4Audio, {2, 8000, 1}, /*Lazy=*/true},
  };
}

// ISO/IEC 14496-3 1.A.2.2: the header fields this code reads.
struct AdtsHeader {
  size_t HeaderSize;
  size_t FrameLength;
  int Profile;
  int RateIndex;
  int Channels;
};

std::optional<AdtsHeader> readAdts(std::span<const uint8_t> b) {
  if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return std::nullopt;  // sync, layer 0
  AdtsHeader h;
  h.HeaderSize = (b[1] & 0x01) ? 7 : 9;  // protection_absent, else a CRC follows
  h.Profile = b[2] >> 6;
  h.RateIndex = (b[2] >> 2) & 0x0F;
  h.Channels = ((b[2] & 0x01) << 2) | (b[3] >> 6);
  h.FrameLength = (size_t{b[3] & 0x03u} << 11) | (size_t{b[4]} << 3) | (b[5] >> 5);
  if (h.FrameLength < h.HeaderSize || h.FrameLength > b.size()) return std::nullopt;
  return h;
}

// Appends the raw frames of data to out when data is a run of whole ADTS frames; returns false
// (and leaves out as it was) when it is not ADTS at all.
support::Result<bool> splitAdts(std::span<const uint8_t> data,
                                std::vector<std::span<const uint8_t>>& out) {
  const size_t before = out.size();
  std::span<const uint8_t> rest = data;
  while (!rest.empty()) {
    auto h = readAdts(rest);
    if (!h) {
      out.resize(before);
      return false;
    }
    // The header is rebuilt from the track, so it must say what the track says.
    if (h->Profile != 1 || h->RateIndex != 11 || h->Channels != 1) {
      return support::Fail("ADTS frame is not AAC LC at 8000 Hz with one channel");
    }
    out.push_back(rest.subspan(h->HeaderSize, h->FrameLength - h->HeaderSize));
    rest = rest.subspan(h->FrameLength);
  }
  return true;
}

bool outOfRange(int64_t pts) {
  return pts < -h264::DtsExtractor::kMaxAbsPts || pts > h264::DtsExtractor::kMaxAbsPts;
}

std::string ptsOutOfRange(int64_t pts) { return "PTS is out of range: " + std::to_string(pts); }

// Writes v in decimal at p (at most 20 digits); returns the digit count.
size_t putDecimal(char* p, uint64_t v) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) p[i] = digits[n - 1 - i];
  return n;
}

}  // namespace

int64_t multiplyAndDivide(int64_t v, int64_t m, int64_t d) {
  // The products are formed in 128 bits; a result beyond 64 bits is clamped.
  const __int128 r = __int128{v / d} * m + __int128{v % d} * m / d;
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

NaluCounts CurrentNaluCounts() { return {gHanded.load(), gTyped.load(), gIdr.load()}; }

MpegtsMuxer::~MpegtsMuxer() = default;

support::Status MpegtsMuxer::Initialize() {
  if (H264Format == nullptr) return support::Fail("H264Format is not set");
  if (w_) return support::Fail("muxer is already initialized");
  support::UniqueFd fd(
      ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return support::Fail(support::SysError("open", FileName, errno));
  f_ = std::move(fd);
  b_.emplace(f_.get(), FileName, BufferedWriter::kDefaultSize);
  out_.emplace(*b_, Tee);
  w_.emplace(*out_, declaredTracks());
  return {};
}

support::Status MpegtsMuxer::Fanout::Write(std::span<const uint8_t> data) {
  ORV_RETURN_IF_ERROR(file_.Write(data));
  return tee_ != nullptr ? tee_->Write(data) : support::Status{};
}

void MpegtsMuxer::printCounters() {
  // One write per line; the three loads need not be one snapshot.
  char line[3 * 21 + 1];
  size_t n = 0;
  for (const std::atomic<uint64_t>* c : {&gHanded, &gTyped, &gIdr}) {
    if (n > 0) line[n++] = ' ';
    n += putDecimal(line + n, c->load(std::memory_order_relaxed));
  }
  line[n++] = '\n';
  (void)support::WriteAll(STDOUT_FILENO, std::string_view(line, n), "standard output");
}

support::Status MpegtsMuxer::WriteH264(int64_t pts, std::span<const std::vector<uint8_t>> au) {
  std::lock_guard lock(mutex_);
  given_.assign(au.begin(), au.end());
  return writeH264Locked(pts, given_);
}

support::Status MpegtsMuxer::WriteH264(int64_t pts, std::span<const std::span<const uint8_t>> au) {
  std::lock_guard lock(mutex_);
  return writeH264Locked(pts, au);
}

support::Status MpegtsMuxer::writeH264Locked(int64_t pts,
                                             std::span<const std::span<const uint8_t>> au) {
  if (!w_) return support::Fail("muxer is not initialized");
  kept_.clear();
  bool idrPresent = false;
  bool nonIdrPresent = false;
  for (std::span<const uint8_t> nalu : au) {
    gHanded.fetch_add(1, std::memory_order_relaxed);
    // A unit without even a header byte has no type; it is dropped.
    if (nalu.empty()) continue;
    const uint8_t type = h264::TypeOf(nalu);
    gTyped.fetch_add(1, std::memory_order_relaxed);
    switch (type) {
      case static_cast<uint8_t>(h264::NaluType::kSps):
        H264Format->SPS.assign(nalu.begin(), nalu.end());
        break;
      case static_cast<uint8_t>(h264::NaluType::kPps):
        H264Format->PPS.assign(nalu.begin(), nalu.end());
        break;
      case static_cast<uint8_t>(h264::NaluType::kAccessUnitDelimiter):
        break;
      case static_cast<uint8_t>(h264::NaluType::kIdr):
        gIdr.fetch_add(1, std::memory_order_relaxed);
        idrPresent = true;
        kept_.push_back(nalu);
        break;
      case static_cast<uint8_t>(h264::NaluType::kNonIdr):
        nonIdrPresent = true;
        kept_.push_back(nalu);
        break;
      default:
        kept_.push_back(nalu);
        break;
    }
  }
  printCounters();

  if (kept_.empty() || (!idrPresent && !nonIdrPresent)) return {};

  // Decoding can start at an IDR picture or at a recovery point (an open GOP's I picture):
  // both get the parameter sets in front, and either may start the file.
  const bool randomAccess = idrPresent || (nonIdrPresent && h264::IsRandomAccess(au));
  au_.clear();
  if (randomAccess) {
    if (!H264Format->SPS.empty()) au_.push_back(H264Format->SPS);
    if (!H264Format->PPS.empty()) au_.push_back(H264Format->PPS);
  }
  au_.insert(au_.end(), kept_.begin(), kept_.end());

  // A corrupt record may hold any time; the extractor refuses these as well, but before the
  // first IDR it is not asked.
  if (outOfRange(pts)) return support::Fail(ptsOutOfRange(pts));

  if (!dtsExtractor_) {
    // Each file starts its video at its own first random-access point.
    if (!randomAccess) return {};
    dtsExtractor_.emplace();
  }

  auto dts = dtsExtractor_->Extract(au_, pts);
  if (!dts) return support::Fail(dts.error());
  const uint64_t before = b_->Taken();
  ORV_RETURN_IF_ERROR(w_->WriteH264(kVideoTrack, pts, *dts, au_, randomAccess));
  if (summary_.Frames == 0) {
    summary_.FirstPts = summary_.MinPts = summary_.MaxPts = pts;
    summary_.FirstDts = *dts;
    for (std::span<const uint8_t> nalu : au_) {
      // profile_idc, constraint flags, level_idc: the three bytes after the header.
      if (h264::IsType(nalu, h264::NaluType::kSps) && nalu.size() >= 4) {
        summary_.ProfileIdc = nalu[1];
        summary_.ConstraintFlags = nalu[2];
        summary_.LevelIdc = nalu[3];
        break;
      }
    }
  }
  ++summary_.Frames;
  summary_.LastPts = pts;
  summary_.LastDts = *dts;
  summary_.MinPts = std::min(summary_.MinPts, pts);
  summary_.MaxPts = std::max(summary_.MaxPts, pts);
  measure(*dts, before);
  return {};
}

void MpegtsMuxer::measure(int64_t time, uint64_t bytesBefore) {
  const uint64_t bytes = b_->Taken() - bytesBefore;
  window_.emplace_back(time, bytes);
  windowBytes_ += bytes;
  while (!window_.empty() && window_.front().first <= time - kVideoClock) {
    windowBytes_ -= window_.front().second;
    window_.pop_front();
  }
  summary_.PeakBitRate = std::max(summary_.PeakBitRate, windowBytes_ * 8);
}

support::Status MpegtsMuxer::WriteAAC(std::span<const std::vector<uint8_t>> aus, int64_t pts) {
  std::lock_guard lock(mutex_);
  if (!w_) return support::Fail("muxer is not initialized");
  const int64_t pts90 = multiplyAndDivide(pts, kVideoClock, kAudioClock);
  // Checked on both clocks, so that every later sum and difference of times stays in range.
  if (outOfRange(pts) || outOfRange(pts90)) return support::Fail(ptsOutOfRange(pts));
  // The transcoder's frames come with ADTS headers; the writer adds its own from the track,
  // so they are unwrapped here and the stream carries exactly one header per frame.
  kept_.clear();
  for (const std::vector<uint8_t>& unit : aus) {
    auto framed = splitAdts(unit, kept_);
    if (!framed) return support::Fail(framed.error());
    if (!*framed && !unit.empty()) kept_.push_back(unit);
  }
  // A record too short for one frame encodes to nothing; an empty PES packet would only
  // confuse readers.
  if (kept_.empty()) return {};
  const uint64_t before = b_->Taken();
  ORV_RETURN_IF_ERROR(w_->WriteMpeg4Audio(kAudioTrack, pts90, kept_));
  summary_.HasAudio = true;
  measure(pts90, before);
  return {};
}

support::Result<StreamSummary> MpegtsMuxer::Close() {
  if (!f_) return summary_;
  std::optional<support::Error> err = b_ ? b_->FirstError() : std::nullopt;
  if (b_ && !err) {
    if (auto st = b_->Flush(); !st) err = st.error();
  }
  if (f_.reset() != 0) {
    support::Error closeErr = support::SysError("close", FileName, errno);
    err = err ? support::Error(err->Text() + "; " + closeErr.Text(), *err) : closeErr;
  }
  if (err) return support::Fail(*err);
  summary_.Bytes = b_ ? b_->Taken() : 0;
  return summary_;
}

}  // namespace reader::processor
