#include "media/h264/dts_extractor.h"

#include <algorithm>
#include <string>

#include "media/h264/nalu.h"
#include "media/h264/rbsp_reader.h"

namespace h264 {
namespace {

// No conforming stream holds back more pictures than the largest DPB of Table A-1.
constexpr int kMaxReorderedFrames = 16;
// A held-back decoding time advances by 1 ms (90 kHz ticks) per picture.
constexpr int64_t kHeldStep = 90;

support::Error tooManyReordered(int n) {
  return support::Error("too many reordered frames (" + std::to_string(n) + ")");
}

// Difference a - b of two pic_order_cnt_lsb values, read modulo MaxPicOrderCntLsb into the
// half-open range [-Max/2, Max/2) the way 8.2.1.1 decides wrap-around.
int32_t pocDiff(uint32_t a, uint32_t b, const Sps& sps) {
  const uint32_t max = 1u << (sps.Log2MaxPicOrderCntLsbMinus4 + 4);
  uint32_t d = (a - b) & (max - 1);
  return d >= max / 2 ? static_cast<int32_t>(d) - static_cast<int32_t>(max) : static_cast<int32_t>(d);
}

bool neverReorders(const Sps& sps) {
  constexpr uint8_t kBaseline = 66;
  if (sps.ProfileIdc == kBaseline) return true;
  return sps.Vui && sps.Vui->BitstreamRestrictionFlag && sps.Vui->MaxNumReorderFrames == 0;
}

}  // namespace

support::Result<uint32_t> SlicePicOrderCntLsb(std::span<const uint8_t> slice, const Sps& sps) {
  if (slice.empty()) return support::Fail("slice header is truncated");
  RbspReader r(slice.subspan(1));
  r.ReadUE();  // first_mb_in_slice
  r.ReadUE();  // slice_type
  r.ReadUE();  // pic_parameter_set_id
  if (sps.SeparateColourPlaneFlag) r.SkipBits(2);  // colour_plane_id
  r.SkipBits(static_cast<int>(sps.Log2MaxFrameNumMinus4 + 4));  // frame_num
  if (!sps.FrameMbsOnlyFlag && r.ReadFlag()) r.SkipBits(1);  // field_pic_flag, bottom_field_flag
  if (IsType(slice, NaluType::kIdr)) r.ReadUE();  // idr_pic_id
  uint32_t lsb = r.ReadBits(static_cast<int>(sps.Log2MaxPicOrderCntLsbMinus4 + 4));
  if (r.Overrun()) return support::Fail("slice header is truncated");
  return lsb;
}

support::Result<int64_t> DtsExtractor::extractUnchecked(std::span<const std::span<const uint8_t>> au,
                                                       int64_t pts) {
  std::span<const uint8_t> idr;
  std::span<const uint8_t> nonIdr;
  for (std::span<const uint8_t> nalu : au) {
    switch (TypeOf(nalu)) {
      case static_cast<uint8_t>(NaluType::kSps):
        if (!sps_ || !std::ranges::equal(spsBytes_, nalu)) {
          auto parsed = ParseSps(nalu);
          if (!parsed) return support::Fail(support::Wrap("invalid SPS: %w", parsed.error()));
          sps_ = *parsed;
          spsBytes_.assign(nalu.begin(), nalu.end());
          // A new sequence starts its reordering history afresh.
          reorderedFrames_ = 0;
          pocIncrement_ = 2;
        }
        break;
      case static_cast<uint8_t>(NaluType::kIdr):
        idr = nalu;
        break;
      case static_cast<uint8_t>(NaluType::kNonIdr):
        nonIdr = nalu;
        break;
      default:
        break;
    }
  }

  if (!sps_) return support::Fail("SPS not received yet");
  if (idr.empty() && nonIdr.empty()) {
    return support::Fail("access unit doesn't contain an IDR or non-IDR NALU");
  }
  // Type 2 ties output order to decoding order (8.2.1.3).
  if (sps_->PicOrderCntType == 2) return pts;
  if (sps_->PicOrderCntType == 1) return support::Fail("pic_order_cnt_type = 1 is not supported yet");
  // Field pictures count two per frame; their order is not modelled, so they keep their PTS.
  if (!sps_->FrameMbsOnlyFlag) return pts;
  // Output order is decoding order when the stream says so (max_num_reorder_frames 0, E.2.1)
  // or when it cannot hold B slices (Baseline, A.2.1): then the counts need not be read, which
  // also spares streams whose counts step by more than two per frame.
  if (neverReorders(*sps_)) return pts;

  if (!idr.empty()) {
    // An IDR picture resets the count (8.2.1) and nothing decoded later is shown before it.
    expectedPoc_ = 0;
    reorderedFrames_ = 0;
    pauseDts_ = 0;
    pocIncrement_ = 2;
    return pts;
  }

  const uint32_t lsbMask = (1u << (sps_->Log2MaxPicOrderCntLsbMinus4 + 4)) - 1;
  expectedPoc_ = (expectedPoc_ + static_cast<uint32_t>(pocIncrement_)) & lsbMask;
  const int64_t held = prevDts_.value_or(pts) + kHeldStep;

  if (pauseDts_ > 0) {
    --pauseDts_;
    return held;
  }

  auto poc = SlicePicOrderCntLsb(nonIdr, *sps_);
  if (!poc) return support::Fail(poc.error());

  // Encoders count either two per frame (one per field) or one; the first odd count tells.
  if (pocIncrement_ == 2 && (*poc % 2) != 0) {
    pocIncrement_ = 1;
    expectedPoc_ /= 2;
  }

  // How many pictures this one runs ahead of (positive) or behind (negative) the order
  // without reordering.
  const int diff = pocDiff(*poc, expectedPoc_, *sps_) / pocIncrement_;
  const int limit = -(reorderedFrames_ + 1);

  if (diff < limit) {
    // Pictures shown before the ones already held back: hold back further.
    int increase = limit - diff;
    if (reorderedFrames_ + increase > kMaxReorderedFrames) return support::Fail(tooManyReordered(reorderedFrames_ + increase));
    reorderedFrames_ += increase;
    pauseDts_ = increase;
    return held;
  }
  if (diff == limit) return pts;  // the earliest picture of the held-back group
  if (diff > reorderedFrames_) {
    // The first picture that runs this far ahead: the ones it skipped come later.
    int increase = diff - reorderedFrames_;
    if (reorderedFrames_ + increase > kMaxReorderedFrames) return support::Fail(tooManyReordered(reorderedFrames_ + increase));
    reorderedFrames_ += increase;
    pauseDts_ = increase - 1;
    return held;
  }
  // Share what is left up to the PTS between this picture and the ones still to come.
  const int64_t prev = prevDts_.value_or(pts);
  return prev + (pts - prev) / (diff + reorderedFrames_ + 1);
}

support::Result<int64_t> DtsExtractor::Extract(std::span<const std::span<const uint8_t>> au, int64_t pts) {
  auto dts = extractUnchecked(au, pts);
  if (!dts) return dts;
  if (*dts > pts) return support::Fail("DTS is greater than PTS");
  if (prevDts_ && *dts <= *prevDts_) {
    return support::Fail("DTS is not monotonically increasing, was " + std::to_string(*prevDts_) +
                         ", now is " + std::to_string(*dts));
  }
  prevDts_ = *dts;
  return *dts;
}

}  // namespace h264
