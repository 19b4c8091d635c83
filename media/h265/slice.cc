/*
 * Walks the bits of a slice segment header, whose layout depends on the PPS it names and on the
 * SPS that PPS names. Learn stores those sets by id and must have seen both before a slice can be
 * read. Parse and HoldsSliceHeader share one walk: the first stops after slice_pic_order_cnt_lsb,
 * the second goes on through readRest and readTail to the alignment bit. Most later fields are
 * read just to find where the next one starts, so a wrong condition or width anywhere shifts all
 * that follows. Reads past the end are noticed through Overrun, which is tested before a value is
 * used as a bound or a key.
 */
#include "media/h265/slice.h"

#include <bit>

#include "media/h264/rbsp_reader.h"
#include "media/h265/nalu.h"

namespace h265 {
namespace {

using h264::RbspReader;
using support::Fail;

// Highest value of num_ref_idx_active_minus1, so a list has at most 15 entries; skipWeights sizes
// its arrays by it.
constexpr uint32_t kMaxRefIdx = 14;

// Ceil(Log2(n)) bits, as u(v) fields sized by a count are (7.4.7.1).
int ceilLog2(uint32_t n) { return n <= 1 ? 0 : std::bit_width(n - 1); }

// The fields a slice header reads of its sets, ahead of slice_pic_order_cnt_lsb.
struct Sets {
  const Pps& P;
  const Sps& S;
};

// The long-term part of the reference picture set (7.3.6.1); returns the pictures it uses.
uint32_t readLongTerm(RbspReader& r, const Sps& s) {
  uint32_t numSps = 0;
  if (s.NumLongTermRefPicsSps > 0) numSps = r.ReadUE();
  const uint32_t numPics = r.ReadUE();
  // Both counts are bounded before the loop runs on their sum. UINT32_MAX marks failure and cannot
  // be mistaken for a count, which is at most numSps + numPics.
  if (r.Overrun() || numSps > s.NumLongTermRefPicsSps || numPics > 32) return UINT32_MAX;
  uint32_t used = 0;
  for (uint32_t i = 0; i < numSps + numPics && !r.Overrun(); ++i) {
    // The first numSps entries pick a candidate listed in the SPS; the rest spell out their own
    // POC bits and used flag.
    if (i < numSps) {
      uint32_t idx = 0;
      // With a single candidate no index is sent and 0 is meant. With three, ceilLog2(3) = 2 bits
      // can also hold 3, which the next check refuses before it indexes the array.
      if (s.NumLongTermRefPicsSps > 1) idx = r.ReadBits(ceilLog2(s.NumLongTermRefPicsSps));
      if (idx >= s.NumLongTermRefPicsSps) return UINT32_MAX;
      used += s.UsedByCurrPicLtSpsFlag[idx] ? 1 : 0;
    } else {
      r.SkipBits(static_cast<int>(s.Log2MaxPicOrderCntLsbMinus4 + 4));  // poc_lsb_lt
      used += r.ReadFlag() ? 1 : 0;                                     // used_by_curr_pic_lt_flag
    }
    if (r.ReadFlag()) r.ReadUE();  // delta_poc_msb_present_flag, delta_poc_msb_cycle_lt
  }
  return used;
}

// pred_weight_table (7.3.6.3) of one list. No reference picture of a single-layer stream has the
// POC of the current one, so every flag is sent.
void skipWeights(RbspReader& r, uint32_t numRefIdxActiveMinus1, bool chroma) {
  // Flags of all entries come before the first weight, so they have to be kept. The caller has
  // checked numRefIdxActiveMinus1 against kMaxRefIdx, which keeps the indexes inside. Without
  // chroma its flags stay false and no chroma weights are read.
  std::array<bool, kMaxRefIdx + 1> luma{}, chromaFlags{};
  for (uint32_t i = 0; i <= numRefIdxActiveMinus1; ++i) luma[i] = r.ReadFlag();
  if (chroma) {
    for (uint32_t i = 0; i <= numRefIdxActiveMinus1; ++i) chromaFlags[i] = r.ReadFlag();
  }
  for (uint32_t i = 0; i <= numRefIdxActiveMinus1 && !r.Overrun(); ++i) {
    // A weight and an offset for luma; below, the same pair for each of Cb and Cr.
    if (luma[i]) r.ReadSE(), r.ReadSE();
    if (chromaFlags[i]) {
      for (int j = 0; j < 2; ++j) r.ReadSE(), r.ReadSE();
    }
  }
}

// From slice_sao_luma_flag to slice_loop_filter_across_slices_enabled_flag; false on a value out
// of range.
bool readRest(RbspReader& r, const Sets& sets, SliceType type, bool temporalMvp,
              uint32_t numPicTotalCurr) {
  const Pps& p = sets.P;
  const Sps& s = sets.S;
  // Kept to the end of the function, where they help decide whether the loop filter flag is
  // present.
  bool saoLuma = false, saoChroma = false;
  if (s.SampleAdaptiveOffsetEnabledFlag) {
    saoLuma = r.ReadFlag();
    if (s.ChromaArrayType() != 0) saoChroma = r.ReadFlag();
  }
  if (type != SliceType::kI) {
    const bool b = type == SliceType::kB;
    // The PPS defaults hold unless the slice overrides them; a P slice never sends a count for
    // list 1.
    uint32_t l0 = p.NumRefIdxL0DefaultActiveMinus1, l1 = p.NumRefIdxL1DefaultActiveMinus1;
    if (r.ReadFlag()) {  // num_ref_idx_active_override_flag
      l0 = r.ReadUE();
      if (b) l1 = r.ReadUE();
    }
    // Must come before the skips and weight tables below, which use these counts as sizes and
    // indexes.
    if (r.Overrun() || l0 > kMaxRefIdx || l1 > kMaxRefIdx) return false;
    // With one picture or none there is nothing to reorder, and no flag is sent. Otherwise each
    // list entry takes ceilLog2(numPicTotalCurr) bits: 3 pictures and l0 = 1 give 2 * 2 = 4 bits.
    // A wrong total from the reference sets would therefore misplace every later field.
    if (p.ListsModificationPresentFlag && numPicTotalCurr > 1) {
      const int bits = ceilLog2(numPicTotalCurr);
      if (r.ReadFlag()) r.SkipBits(bits * static_cast<int>(l0 + 1));
      if (b && r.ReadFlag()) r.SkipBits(bits * static_cast<int>(l1 + 1));
    }
    if (b) r.SkipBits(1);                       // mvd_l1_zero_flag
    if (p.CabacInitPresentFlag) r.SkipBits(1);  // cabac_init_flag
    if (temporalMvp) {
      bool fromL0 = true;
      if (b) fromL0 = r.ReadFlag();
      // The index is sent when the chosen list has more than one entry, that is when its minus1
      // count is above 0. P slices have just list 0.
      if ((fromL0 && l0 > 0) || (!fromL0 && l1 > 0)) r.ReadUE();  // collocated_ref_idx
    }
    if ((p.WeightedPredFlag && type == SliceType::kP) || (p.WeightedBipredFlag && b)) {
      const bool chroma = s.ChromaArrayType() != 0;
      r.ReadUE();              // luma_log2_weight_denom
      if (chroma) r.ReadSE();  // delta_chroma_log2_weight_denom
      skipWeights(r, l0, chroma);
      if (b) skipWeights(r, l1, chroma);
    }
    r.ReadUE();  // five_minus_max_num_merge_cand
  }
  r.ReadSE();  // slice_qp_delta
  if (p.PpsSliceChromaQpOffsetsPresentFlag) r.ReadSE(), r.ReadSE();
  if (p.ChromaQpOffsetListEnabledFlag) r.SkipBits(1);  // cu_chroma_qp_offset_enabled_flag
  // Starts from the PPS and is replaced when the slice overrides it. The final value matters
  // below: the loop filter flag is sent if SAO or deblocking is active in this slice.
  bool deblockingDisabled = p.PpsDeblockingFilterDisabledFlag;
  if (p.DeblockingFilterOverrideEnabledFlag && r.ReadFlag()) {
    deblockingDisabled = r.ReadFlag();
    if (!deblockingDisabled) r.ReadSE(), r.ReadSE();  // beta and tc offsets
  }
  if (p.PpsLoopFilterAcrossSlicesEnabledFlag && (saoLuma || saoChroma || !deblockingDisabled)) {
    r.SkipBits(1);  // slice_loop_filter_across_slices_enabled_flag
  }
  return true;
}

// Entry points, the header extension and byte_alignment() (7.3.6.1, 7.3.2.12).
bool readTail(RbspReader& r, const Pps& p, uint32_t picSizeInCtbs) {
  if (p.TilesEnabledFlag || p.EntropyCodingSyncEnabledFlag) {
    const uint32_t n = r.ReadUE();
    // Bounds the count before it is multiplied. For example, 4 entry points with lenMinus1 15 skip
    // 4 * 16 = 64 bits.
    if (r.Overrun() || n > picSizeInCtbs) return false;
    if (n > 0) {
      const uint32_t lenMinus1 = r.ReadUE();
      if (r.Overrun() || lenMinus1 > 31) return false;
      r.SkipBits(static_cast<int>(n * (lenMinus1 + 1)));
    }
  }
  if (p.SliceSegmentHeaderExtensionPresentFlag) {
    const uint32_t len = r.ReadUE();
    if (r.Overrun() || len > 256) return false;
    r.SkipBits(static_cast<int>(8 * len));
  }
  // The bit is read first and Overrun asked afterwards, so data that ends just before the
  // alignment bit is refused. The zero bits after it are not looked at.
  return r.ReadBit() == 1 && !r.Overrun();  // alignment_bit_equal_to_one
}

}  // namespace

bool SliceHeaderReader::Learn(std::span<const uint8_t> nalu) {
  switch (TypeOf(nalu)) {
    case static_cast<uint8_t>(NaluType::kSps): {
      auto s = ParseSps(nalu);
      if (!s) return false;
      // A set with a known id replaces the old one, while one that fails to parse leaves it in
      // place. The key is still intact here, as std::move is only a cast and the move happens in
      // the assignment.
      sps_[s->SpsSeqParameterSetId] = std::move(*s);
      return true;
    }
    case static_cast<uint8_t>(NaluType::kPps): {
      auto p = ParsePps(nalu);
      if (!p) return false;
      // Stored without looking for its SPS, which may therefore arrive later; the link is resolved
      // when a slice is read.
      pps_[p->PpsPicParameterSetId] = *p;
      return true;
    }
    default:
      // A VPS ends here too, since no slice header field read here depends on one.
      return false;
  }
}

const Sps* SliceHeaderReader::SpsOf(uint32_t ppsId) const {
  auto p = pps_.find(ppsId);
  if (p == pps_.end()) return nullptr;
  auto s = sps_.find(p->second.PpsSeqParameterSetId);
  // Points into the map, so a later Learn of an SPS with the same id changes the set behind the
  // pointer.
  return s == sps_.end() ? nullptr : &s->second;
}

support::Result<SliceHeader> SliceHeaderReader::Parse(std::span<const uint8_t> slice) const {
  return parse(slice, false);
}

bool SliceHeaderReader::HoldsSliceHeader(std::span<const uint8_t> begin) const {
  return parse(begin, true).has_value();
}

support::Result<SliceHeader> SliceHeaderReader::parse(std::span<const uint8_t> slice,
                                                      bool toEnd) const {
  SliceHeader h;
  h.NalUnitType = TypeOf(slice);
  if (!IsVcl(h.NalUnitType)) return Fail("not a slice segment");
  RbspReader r(slice.subspan(kNaluHeaderSize));
  h.FirstSliceSegmentInPicFlag = r.ReadFlag();
  if (IsIrap(h.NalUnitType)) r.SkipBits(1);  // no_output_of_prior_pics_flag
  h.SlicePicParameterSetId = r.ReadUE();
  // Checked before the lookup, so that an id cut short is not taken for a real one.
  if (r.Overrun()) return Fail("slice segment header is truncated");
  auto pit = pps_.find(h.SlicePicParameterSetId);
  if (pit == pps_.end()) return Fail("slice segment names an unknown PPS");
  const Pps& p = pit->second;
  auto sit = sps_.find(p.PpsSeqParameterSetId);
  if (sit == sps_.end()) return Fail("slice segment names an unknown SPS");
  const Sps& s = sit->second;
  // Refuses only the full walk; the short read still returns its fields under such a PPS.
  if (toEnd && !p.SliceHeaderKnown) return Fail("slice segment header of an extension");

  const uint32_t ctbs = s.PicSizeInCtbsY();
  // The first segment of a picture sends neither field: it is independent and its address is 0.
  if (!h.FirstSliceSegmentInPicFlag) {
    if (p.DependentSliceSegmentsEnabledFlag) h.DependentSliceSegmentFlag = r.ReadFlag();
    // A picture of 20 CTBs has 5-bit addresses, so 20 to 31 can be coded and are refused below.
    h.SliceSegmentAddress = r.ReadBits(ceilLog2(ctbs));
    if (!r.Overrun() && h.SliceSegmentAddress >= ctbs) {
      return Fail("slice_segment_address out of range");
    }
  }
  if (!h.DependentSliceSegmentFlag) {
    r.SkipBits(static_cast<int>(p.NumExtraSliceHeaderBits));  // slice_reserved_flag
    const uint32_t type = r.ReadUE();
    // A value read past the end is not judged here but left to the Overrun checks further down.
    if (!r.Overrun() && type > 2) return Fail("slice_type out of range");
    h.Type = static_cast<SliceType>(type);
    if (p.OutputFlagPresentFlag) h.PicOutputFlag = r.ReadFlag();
    if (s.SeparateColourPlaneFlag) r.SkipBits(2);  // colour_plane_id
    bool temporalMvp = false;
    uint32_t numPicTotalCurr = 0;
    // IDR pictures send no POC bits and no reference sets, so the lsb and the picture total stay 0
    // and temporalMvp stays false.
    if (!IsIdr(h.NalUnitType)) {
      h.SlicePicOrderCntLsb = r.ReadBits(static_cast<int>(s.Log2MaxPicOrderCntLsbMinus4 + 4));
      if (!toEnd) {
        if (r.Overrun()) return Fail("slice segment header is truncated");
        return h;
      }
      if (!r.ReadFlag()) {  // short_term_ref_pic_set_sps_flag
        // The SPS's sets are passed along because the slice's own set may be predicted from one of
        // them.
        auto rps = ReadShortTermRps(r, s.StRps, true);
        if (!rps) return Fail(rps.error());
        numPicTotalCurr = rps->NumUsedByCurr();
      } else {
        if (s.StRps.empty()) return Fail("slice segment names a missing st_ref_pic_set");
        uint32_t idx = 0;
        if (s.StRps.size() > 1) idx = r.ReadBits(ceilLog2(static_cast<uint32_t>(s.StRps.size())));
        if (idx >= s.StRps.size()) return Fail("short_term_ref_pic_set_idx out of range");
        numPicTotalCurr = s.StRps[idx].NumUsedByCurr();
      }
      if (s.LongTermRefPicsPresentFlag) {
        const uint32_t lt = readLongTerm(r, s);
        if (lt == UINT32_MAX) return Fail("long-term reference pictures out of range");
        // Short-term and long-term pictures used by the current one add up to the total that sizes
        // the list entries in readRest.
        numPicTotalCurr += lt;
      }
      if (s.SpsTemporalMvpEnabledFlag) temporalMvp = r.ReadFlag();
    }
    // Only IDR slices stop here; others have returned after their lsb.
    if (!toEnd) {
      if (r.Overrun()) return Fail("slice segment header is truncated");
      return h;
    }
    if (!readRest(r, Sets{p, s}, h.Type, temporalMvp, numPicTotalCurr)) {
      return Fail("slice segment header field out of range");
    }
  } else if (!toEnd) {
    // A dependent segment repeats none of the fields above, so the result keeps the defaults for
    // type and lsb.
    if (r.Overrun()) return Fail("slice segment header is truncated");
    return h;
  }
  if (!readTail(r, p, ctbs)) return Fail("slice segment header is truncated");
  return h;
}

}  // namespace h265
