/*
 * Derives a decoding time for each H.265 access unit from its presentation time. Extract takes
 * parameter sets and the reordering bound from the NAL units, parses the first slice header and
 * passes the PTS to time(), which keeps a sorted window of pending times and gives out the
 * smallest once the window exceeds the bound. State carries over between calls, so one object
 * serves one stream, fed in decoding order.
 */
#include "media/h265/dts_extractor.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "media/h265/nalu.h"

namespace h265 {
namespace {

// No conforming stream holds back more pictures than the largest DPB (A.4.2).
constexpr uint32_t kMaxReorder = 16;
constexpr int64_t kTicksPerSecond = 90000;

}  // namespace

support::Result<int64_t> DtsExtractor::Extract(std::span<const std::vector<uint8_t>> au,
                                               int64_t pts) {
  std::vector<std::span<const uint8_t>> spans(au.begin(), au.end());
  return Extract(spans, pts);
}

support::Result<int64_t> DtsExtractor::Extract(std::span<const std::span<const uint8_t>> au,
                                               int64_t pts) {
  if (pts < -kMaxAbsPts || pts > kMaxAbsPts) {
    return support::Fail("PTS is out of range: " + std::to_string(pts));
  }
  std::optional<std::span<const uint8_t>> first;
  for (std::span<const uint8_t> nalu : au) {
    const uint8_t type = TypeOf(nalu);
    if (type == static_cast<uint8_t>(NaluType::kEndOfSequence)) poc_.EndOfSequence();
    if (sets_.Learn(nalu) && type == static_cast<uint8_t>(NaluType::kSps)) {
      auto sps = ParseSps(nalu);
      // The bound only grows: the times already given out were held back by the old one.
      reorder_ = std::max(reorder_, std::min(sps->MaxNumReorderPics(), kMaxReorder));
      // A rate outside 1 to 1000 leaves step_ as it was; 25 frames per second give 90000 / 25 =
      // 3600 ticks.
      if (auto rate = sps->FrameRate(); rate && *rate >= 1 && *rate <= 1000) {
        step_ = std::max<int64_t>(1, std::llround(kTicksPerSecond / *rate));
      }
    }
    if (!first && IsVcl(type)) first = nalu;
  }
  if (!first) return support::Fail("access unit holds no slice segment");
  auto h = sets_.Parse(*first);
  if (!h) return support::Fail(support::Wrap("invalid slice segment header", h.error()));
  const Sps* sps = sets_.SpsOf(h->SlicePicParameterSetId);
  if (!sps) return support::Fail("SPS not received yet");
  auto dts = time(pts);
  if (!dts) return dts;
  lastPoc_ = poc_.Next(*h, *sps, TemporalIdOf(*first));
  return dts;
}

support::Result<int64_t> DtsExtractor::time(int64_t pts) {
  pending_.insert(std::upper_bound(pending_.begin(), pending_.end(), pts), pts);
  std::optional<int64_t> popped;
  int64_t dts = 0;
  if (pending_.size() > reorder_) {
    popped = pending_.front();
    pending_.erase(pending_.begin());
    dts = *popped;
  } else {
    // With N = 2, step_ = 3600 and PTS 0 then 14400, the first two results are -7200 and -3600.
    // The size is at most N here, so the unsigned difference is at least 1.
    dts = pending_.front() - static_cast<int64_t>(reorder_ + 1 - pending_.size()) * step_;
  }
  if (prevDts_ && dts <= *prevDts_) dts = *prevDts_ + 1;
  if (dts > pts) {
    // Shown before a picture already given out: undo, and hold back one picture more.
    if (popped) pending_.insert(pending_.begin(), *popped);
    pending_.erase(std::find(pending_.begin(), pending_.end(), pts));
    if (reorder_ < kMaxReorder) ++reorder_;
    // The first picture timed gets a DTS no later than its PTS, so prevDts_ holds a value by the
    // time this is reached.
    return support::Fail("picture shown before the decoding time of the one before it (PTS " +
                         std::to_string(pts) + ", previous DTS " + std::to_string(*prevDts_) + ")");
  }
  prevDts_ = dts;
  return dts;
}

}  // namespace h265
