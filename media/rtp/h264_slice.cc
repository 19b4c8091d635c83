/*
 * Decides whether the first bytes of an H.264 slice contain its complete header. Learn fills two
 * maps, of sequence and of picture parameter sets, and HoldsSliceHeader follows the ids from slice
 * to picture set to sequence set to know which header fields are present and how wide they are. It
 * then steps over the fields in bitstream order and asks the reader whether the bits were enough.
 * The parameter sets must therefore be learnt before the slices that use them.
 */
#include "media/rtp/h264_slice.h"

#include "media/h264/nalu.h"
#include "media/h264/rbsp_reader.h"

namespace rtp {
namespace {

using h264::RbspReader;

// Ids and counts are bounded by 7.4.2.1.1, 7.4.2.2 and 7.4.3.
constexpr uint32_t kMaxSpsId = 31, kMaxPpsId = 255, kMaxRefIdx = 31;
// Slice types after % 5 (Table 7-6).
enum SliceType : uint32_t { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };

// ref_pic_list_modification of one list (7.3.3.1): false on a malformed loop.
bool skipListModification(RbspReader& r, uint32_t numRefIdxActive) {
  if (!r.ReadFlag()) return true;
  // The callers pass the active count minus one, so the limit allows one change per reference and
  // the closing 3. With one reference (0) the loop runs at most twice.
  for (uint32_t i = 0; i <= numRefIdxActive + 1; ++i) {
    uint32_t idc = r.ReadUE();
    // Running out of bits is not a malformed loop: the caller's own overrun check turns it into
    // false.
    if (r.Overrun()) return true;
    if (idc == 3) return true;
    if (idc > 5) return false;
    r.ReadUE();  // abs_diff_pic_num_minus1, long_term_pic_num or abs_diff_view_idx_minus1
  }
  return false;
}

// pred_weight_table of one list (7.3.3.2).
void skipWeights(RbspReader& r, uint32_t numRefIdxActiveMinus1, bool chroma) {
  // The overrun test ends the loop early once the bits are used up.
  for (uint32_t i = 0; i <= numRefIdxActiveMinus1 && !r.Overrun(); ++i) {
    if (r.ReadFlag()) r.ReadSE(), r.ReadSE();
    if (chroma && r.ReadFlag()) {
      // Two chroma components, each with a weight and an offset.
      for (int j = 0; j < 2; ++j) r.ReadSE(), r.ReadSE();
    }
  }
}

// dec_ref_pic_marking (7.3.3.3) of a non-IDR picture.
bool skipMarking(RbspReader& r) {
  if (!r.ReadFlag()) return true;
  // Each operation but the last names a different one of at most 32 frames, or is a reset.
  for (int i = 0; i < 2 * 32 + 2; ++i) {
    uint32_t op = r.ReadUE();
    if (r.Overrun() || op == 0) return true;
    if (op > 6) return false;
    // Operation 3 has two operands and passes through both this line and the one for
    // long_term_frame_idx, in bitstream order. Operation 5 has none.
    if (op == 1 || op == 3) r.ReadUE();  // difference_of_pic_nums_minus1
    if (op == 2) r.ReadUE();             // long_term_pic_num
    if (op == 3 || op == 6) r.ReadUE();  // long_term_frame_idx
    if (op == 4) r.ReadUE();             // max_long_term_frame_idx_plus1
  }
  return false;
}

}  // namespace

void H264SliceHeaders::Learn(std::span<const uint8_t> nalu) {
  if (h264::IsType(nalu, h264::NaluType::kSps)) {
    auto sps = h264::ParseSps(nalu);
    // A later set with the same id replaces the earlier one. The id check also keeps the map to 32
    // entries at most.
    if (sps && sps->SeqParameterSetId <= kMaxSpsId) sps_[sps->SeqParameterSetId] = *sps;
    return;
  }
  if (!h264::IsType(nalu, h264::NaluType::kPps)) return;
  // The first octet is the NAL unit header, not part of the parameter set.
  RbspReader r(nalu.subspan(1));
  uint32_t id = r.ReadUE();
  Pps p;
  p.SpsId = r.ReadUE();
  p.EntropyCodingModeFlag = r.ReadFlag();
  p.BottomFieldPicOrderInFramePresentFlag = r.ReadFlag();
  // Slice groups (Extended profile) change the slice header; such sets are not kept.
  if (r.ReadUE() != 0) return;
  p.NumRefIdxL0DefaultActiveMinus1 = r.ReadUE();
  p.NumRefIdxL1DefaultActiveMinus1 = r.ReadUE();
  p.WeightedPredFlag = r.ReadFlag();
  p.WeightedBipredIdc = r.ReadBits(2);
  r.ReadSE();  // pic_init_qp_minus26
  r.ReadSE();  // pic_init_qs_minus26
  r.ReadSE();  // chroma_qp_index_offset
  p.DeblockingFilterControlPresentFlag = r.ReadFlag();
  r.ReadFlag();  // constrained_intra_pred_flag
  p.RedundantPicCntPresentFlag = r.ReadFlag();
  // The fields are checked together after the last read and stored only then, so a truncated set
  // leaves an earlier one with the same id in place. Whether the SPS is known is not asked here,
  // so a PPS may come before its SPS.
  if (r.Overrun() || id > kMaxPpsId || p.SpsId > kMaxSpsId ||
      p.NumRefIdxL0DefaultActiveMinus1 > kMaxRefIdx ||
      p.NumRefIdxL1DefaultActiveMinus1 > kMaxRefIdx) {
    return;
  }
  pps_[id] = p;
}

bool H264SliceHeaders::HoldsSliceHeader(std::span<const uint8_t> begin) const {
  const uint8_t type = h264::TypeOf(begin);
  if (type != 1 && type != 5) return false;  // slice data partitions are not kept in part
  const bool idr = type == 5;
  RbspReader r(begin.subspan(1));
  r.ReadUE();  // first_mb_in_slice
  uint32_t sliceType = r.ReadUE();
  uint32_t ppsId = r.ReadUE();
  if (r.Overrun() || sliceType > 9) return false;
  // Values 5 to 9 repeat the types 0 to 4, for example 7 becomes kI.
  sliceType %= 5;
  auto pit = pps_.find(ppsId);
  if (pit == pps_.end()) return false;
  const Pps& pps = pit->second;
  auto sit = sps_.find(pps.SpsId);
  if (sit == sps_.end()) return false;
  const h264::Sps& sps = sit->second;

  if (sps.SeparateColourPlaneFlag) r.SkipBits(2);               // colour_plane_id
  // The width comes from the SPS: a stored 0 means 4 bits. A set that does not belong to the slice
  // would shift every later field.
  r.SkipBits(static_cast<int>(sps.Log2MaxFrameNumMinus4 + 4));  // frame_num
  // Stays false when the SPS allows frames only; the second picture order delta is present only
  // for frames.
  bool field = false;
  if (!sps.FrameMbsOnlyFlag) {
    field = r.ReadFlag();
    if (field) r.SkipBits(1);  // bottom_field_flag
  }
  if (idr) r.ReadUE();  // idr_pic_id
  if (sps.PicOrderCntType == 0) {
    r.SkipBits(static_cast<int>(sps.Log2MaxPicOrderCntLsbMinus4 + 4));
    if (pps.BottomFieldPicOrderInFramePresentFlag && !field) r.ReadSE();
  }
  if (sps.PicOrderCntType == 1 && !sps.DeltaPicOrderAlwaysZeroFlag) {
    r.ReadSE();
    if (pps.BottomFieldPicOrderInFramePresentFlag && !field) r.ReadSE();
  }
  if (pps.RedundantPicCntPresentFlag) r.ReadUE();
  if (sliceType == kB) r.SkipBits(1);  // direct_spatial_mv_pred_flag
  // The PPS defaults hold unless the slice overrides them; both are counts minus one.
  uint32_t l0 = pps.NumRefIdxL0DefaultActiveMinus1, l1 = pps.NumRefIdxL1DefaultActiveMinus1;
  if (sliceType == kP || sliceType == kSP || sliceType == kB) {
    if (r.ReadFlag()) {  // num_ref_idx_active_override_flag
      l0 = r.ReadUE();
      if (sliceType == kB) l1 = r.ReadUE();
    }
  }
  // Must precede the list and weight loops, which use these values as their limits.
  if (r.Overrun() || l0 > kMaxRefIdx || l1 > kMaxRefIdx) return false;
  if (sliceType != kI && sliceType != kSI) {
    if (!skipListModification(r, l0)) return false;
    if (sliceType == kB && !skipListModification(r, l1)) return false;
  }
  // Only the value 1 of WeightedBipredIdc puts a weight table in a B slice; with 2 the decoder
  // derives the weights itself.
  if ((pps.WeightedPredFlag && (sliceType == kP || sliceType == kSP)) ||
      (pps.WeightedBipredIdc == 1 && sliceType == kB)) {
    const bool chroma = sps.ChromaArrayType() != 0;
    r.ReadUE();              // luma_log2_weight_denom
    if (chroma) r.ReadUE();  // chroma_log2_weight_denom
    skipWeights(r, l0, chroma);
    if (sliceType == kB) skipWeights(r, l1, chroma);
  }
  // Marking syntax is present only in reference pictures, those with a nonzero nal_ref_idc.
  if (h264::RefIdcOf(begin) != 0) {
    if (idr) {
      r.SkipBits(2);  // no_output_of_prior_pics_flag, long_term_reference_flag
    } else if (!skipMarking(r)) {
      return false;
    }
  }
  if (pps.EntropyCodingModeFlag && sliceType != kI && sliceType != kSI) r.ReadUE();
  r.ReadSE();  // slice_qp_delta
  if (sliceType == kSP || sliceType == kSI) {
    if (sliceType == kSP) r.SkipBits(1);  // sp_for_switch_flag
    r.ReadSE();                           // slice_qs_delta
  }
  if (pps.DeblockingFilterControlPresentFlag) {
    // The value 1 turns the filter off, and then the two offsets are absent.
    if (r.ReadUE() != 1) r.ReadSE(), r.ReadSE();
  }
  // One check covers the reads above, including those where a helper returned true on overrun.
  return !r.Overrun();
}

}  // namespace rtp
