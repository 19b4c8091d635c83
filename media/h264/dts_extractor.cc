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
  return d >= max / 2 ? static_cast<int32_t>(d) - static_cast<int32_t>(max)
                      : static_cast<int32_t>(d);
}

bool neverReorders(const Sps& sps) {
  constexpr uint8_t kBaseline = 66;
  if (sps.ProfileIdc == kBaseline) return true;
  return sps.Vui && sps.Vui->BitstreamRestrictionFlag && sps.Vui->MaxNumReorderFrames == 0;
}

}  // namespace

const support::Error& ErrLeadingPicture() {
  static const support::Error e(
      "leading picture of the recovery point decoding started at: its references are missing");
  return e;
}

support::Result<SliceHeaderStart> ParseSliceHeaderStart(
    std::span<const uint8_t> slice, const Sps& sps, const std::array<bool, 256>& bottomPocPresent) {
  if (slice.empty()) return support::Fail("slice header is truncated");
  RbspReader r(slice.subspan(1));
  SliceHeaderStart h;
  r.ReadUE();  // first_mb_in_slice
  h.SliceType = r.ReadUE();
  h.PicParameterSetId = r.ReadUE();
  if (sps.SeparateColourPlaneFlag) r.SkipBits(2);  // colour_plane_id
  h.FrameNum = r.ReadBits(static_cast<int>(sps.Log2MaxFrameNumMinus4 + 4));
  if (!sps.FrameMbsOnlyFlag) {
    h.FieldPicFlag = r.ReadFlag();
    if (h.FieldPicFlag) h.BottomFieldFlag = r.ReadFlag();
  }
  if (IsType(slice, NaluType::kIdr)) r.ReadUE();  // idr_pic_id
  if (sps.PicOrderCntType == 0) {
    h.PicOrderCntLsb = r.ReadBits(static_cast<int>(sps.Log2MaxPicOrderCntLsbMinus4 + 4));
    if (h.PicParameterSetId < bottomPocPresent.size() && bottomPocPresent[h.PicParameterSetId] &&
        !h.FieldPicFlag) {
      h.DeltaPicOrderCntBottom = r.ReadSE();
    }
  }
  if (r.Overrun() || h.PicParameterSetId >= bottomPocPresent.size()) {
    return support::Fail("slice header is truncated");
  }
  return h;
}

support::Result<uint32_t> SlicePicOrderCntLsb(std::span<const uint8_t> slice, const Sps& sps) {
  auto h = ParseSliceHeaderStart(slice, sps, {});
  if (!h) return support::Fail(h.error());
  return h->PicOrderCntLsb;
}

support::Result<int64_t> DtsExtractor::extractUnchecked(
    std::span<const std::span<const uint8_t>> au, int64_t pts) {
  slices_.clear();
  bool isIdr = false;
  for (std::span<const uint8_t> nalu : au) {
    switch (TypeOf(nalu)) {
      case static_cast<uint8_t>(NaluType::kSps):
        if (!sps_ || !std::ranges::equal(spsBytes_, nalu)) {
          auto parsed = ParseSps(nalu);
          if (!parsed) return support::Fail(support::Wrap("invalid SPS", parsed.error()));
          sps_ = *parsed;
          spsBytes_.assign(nalu.begin(), nalu.end());
          // A new sequence starts its reordering history afresh.
          reorderedFrames_ = 0;
          pocIncrement_ = 2;
        }
        break;
      case static_cast<uint8_t>(NaluType::kPps): {
        // pic_parameter_set_id, seq_parameter_set_id, entropy_coding_mode_flag, then the flag.
        RbspReader r(nalu.subspan(1));
        const uint32_t id = r.ReadUE();
        r.ReadUE();
        r.SkipBits(1);
        const bool present = r.ReadFlag();
        if (!r.Overrun() && id < bottomPocPresent_.size()) bottomPocPresent_[id] = present;
        break;
      }
      case static_cast<uint8_t>(NaluType::kIdr):
        isIdr = true;
        slices_.push_back(nalu);
        break;
      case static_cast<uint8_t>(NaluType::kNonIdr):
        slices_.push_back(nalu);
        break;
      default:
        break;
    }
  }

  if (!sps_) return support::Fail("SPS not received yet");
  if (slices_.empty()) return support::Fail("access unit doesn't contain an IDR or non-IDR NALU");
  // Type 2 ties output order to decoding order (8.2.1.3).
  if (sps_->PicOrderCntType == 2 && sps_->FrameMbsOnlyFlag) return pts;
  if (sps_->PicOrderCntType == 1)
    return support::Fail("pic_order_cnt_type = 1 is not supported yet");

  auto h = ParseSliceHeaderStart(slices_.front(), *sps_, bottomPocPresent_);
  if (!h) return support::Fail(h.error());
  const uint32_t lsbMask = (1u << (sps_->Log2MaxPicOrderCntLsbMinus4 + 4)) - 1;
  uint32_t framePoc = h->PicOrderCntLsb;
  if (!h->FieldPicFlag) {
    firstField_.reset();
    // BottomFieldOrderCnt is TopFieldOrderCnt plus the delta (8.2.1.1).
    if (h->DeltaPicOrderCntBottom < 0) {
      framePoc = (framePoc + static_cast<uint32_t>(h->DeltaPicOrderCntBottom)) & lsbMask;
    }
  } else {
    std::optional<uint32_t> otherField;
    for (std::span<const uint8_t> slice : std::span(slices_).subspan(1)) {
      auto o = ParseSliceHeaderStart(slice, *sps_, bottomPocPresent_);
      if (!o) return support::Fail(o.error());
      if (o->FieldPicFlag && o->BottomFieldFlag != h->BottomFieldFlag) {
        otherField = o->PicOrderCntLsb;
        break;
      }
    }
    if (otherField) {
      firstField_.reset();
      if (pocDiff(*otherField, framePoc, *sps_) < 0) framePoc = *otherField;
    } else if (!isIdr && prevDts_ && firstField_ && firstField_->FrameNum == h->FrameNum &&
               firstField_->Bottom != h->BottomFieldFlag) {
      // The second field of the pair whose first field came last (3.30, 7.4.3): decoded right
      // after it, one tick later unless it shares its PTS.
      firstField_.reset();
      secondField_ = true;
      return pts > prevPts_ ? *prevDts_ + 1 : *prevDts_;
    } else {
      firstField_ = Field{h->FrameNum, h->BottomFieldFlag};
    }
  }

  if (sps_->PicOrderCntType == 2) return pts;
  // Output order is decoding order when the stream says so (max_num_reorder_frames 0, E.2.1)
  // or when it cannot hold B slices (Baseline, A.2.1): then the counts need not be read, which
  // also spares streams whose counts step by more than two per frame.
  if (neverReorders(*sps_)) return pts;

  if (isIdr || !frameDts_) {
    // An IDR picture starts the count afresh (8.2.1) and nothing decoded later is shown before
    // it; later counts are taken relative to its own. So does the first picture of all, which
    // need not be an IDR picture when decoding starts at a recovery point.
    idrPoc_ = framePoc;
    expectedPoc_ = 0;
    reorderedFrames_ = 0;
    pauseDts_ = 0;
    pocIncrement_ = 2;
    leadingOpen_ = !isIdr;
    return pts;
  }
  if (leadingOpen_) {
    // Pictures right after a starting recovery point that are shown before it refer to
    // pictures decoded before it (an open GOP): they can't be decoded from here.
    if (pocDiff(framePoc, idrPoc_, *sps_) < 0) return support::Fail(ErrLeadingPicture());
    leadingOpen_ = false;
  }

  expectedPoc_ = (expectedPoc_ + static_cast<uint32_t>(pocIncrement_)) & lsbMask;
  const int64_t held = frameDts_.value_or(pts) + kHeldStep;

  if (pauseDts_ > 0) {
    --pauseDts_;
    return held;
  }

  const uint32_t poc = (framePoc - idrPoc_) & lsbMask;

  // Encoders count either two per frame (one per field) or one; the first odd count tells.
  if (pocIncrement_ == 2 && (poc % 2) != 0) {
    pocIncrement_ = 1;
    expectedPoc_ /= 2;
  }

  // How many pictures this one runs ahead of (positive) or behind (negative) the order
  // without reordering.
  const int diff = pocDiff(poc, expectedPoc_, *sps_) / pocIncrement_;
  const int limit = -(reorderedFrames_ + 1);

  if (diff < limit) {
    // Pictures shown before the ones already held back: hold back further.
    int increase = limit - diff;
    if (reorderedFrames_ + increase > kMaxReorderedFrames)
      return support::Fail(tooManyReordered(reorderedFrames_ + increase));
    reorderedFrames_ += increase;
    pauseDts_ = increase;
    return held;
  }
  if (diff == limit) return pts;  // the earliest picture of the held-back group
  if (diff > reorderedFrames_) {
    // The first picture that runs this far ahead: the ones it skipped come later.
    int increase = diff - reorderedFrames_;
    if (reorderedFrames_ + increase > kMaxReorderedFrames)
      return support::Fail(tooManyReordered(reorderedFrames_ + increase));
    reorderedFrames_ += increase;
    pauseDts_ = increase - 1;
    return held;
  }
  // Share what is left up to the PTS between this picture and the ones still to come.
  const int64_t prev = frameDts_.value_or(pts);
  return prev + (pts - prev) / (diff + reorderedFrames_ + 1);
}

support::Result<int64_t> DtsExtractor::Extract(std::span<const std::span<const uint8_t>> au,
                                               int64_t pts) {
  if (pts < -kMaxAbsPts || pts > kMaxAbsPts) {
    return support::Fail("PTS is out of range: " + std::to_string(pts));
  }
  secondField_ = false;
  auto dts = extractUnchecked(au, pts);
  if (!dts) {
    firstField_.reset();
    return dts;
  }
  if (*dts > pts) return support::Fail("DTS is greater than PTS");
  // Only a second field may share the DTS of the field before it.
  if (prevDts_ && (*dts < *prevDts_ || (*dts == *prevDts_ && !secondField_))) {
    return support::Fail("DTS is not monotonically increasing, was " + std::to_string(*prevDts_) +
                         ", now is " + std::to_string(*dts));
  }
  prevDts_ = *dts;
  if (!secondField_) {
    frameDts_ = *dts;
    prevPts_ = pts;
  }
  return *dts;
}

}  // namespace h264
