#include "media/h265/parameter_sets.h"

#include <string>

#include "media/h264/rbsp_reader.h"
#include "media/h265/nalu.h"

namespace h265 {
namespace {

using h264::RbspReader;
using support::Error;
using support::Fail;

// Keeps derived sizes well inside 32 bits; level 6.2 stops at 8192 x 4320 (Table A.8).
constexpr uint32_t kMaxPictureDimension = 16888;
constexpr uint32_t kMaxSpsId = 15, kMaxPpsId = 63, kMaxRefIdx = 14, kMaxRpsSets = 64;
constexpr uint32_t kMaxDpbPictures = 16;
// DeltaPocS0 and DeltaPocS1 stay within 16 bits (7.4.8).
constexpr int64_t kMinDeltaPoc = -(int64_t{1} << 15), kMaxDeltaPoc = (int64_t{1} << 15) - 1;

Error truncated(const char* what) { return Error(std::string(what) + " is truncated"); }

Error outOfRange(const char* field, uint64_t value) {
  return Error(std::string(field) + " out of range: " + std::to_string(value));
}

// The header of a parameter set NAL unit, checked for its type.
support::Status checkHeader(std::span<const uint8_t> nalu, NaluType want, const char* name) {
  if (nalu.size() < kNaluHeaderSize) return Fail(std::string(name) + " is empty");
  if (!IsType(nalu, want)) {
    return Fail(std::string("not a ") + name + " NAL unit (type " + std::to_string(TypeOf(nalu)) +
                ")");
  }
  return {};
}

// profile_tier_level(1, maxNumSubLayersMinus1) (7.3.3).
ProfileTierLevel readPtl(RbspReader& r, uint32_t maxNumSubLayersMinus1) {
  ProfileTierLevel p;
  p.GeneralProfileSpace = static_cast<uint8_t>(r.ReadBits(2));
  p.GeneralTierFlag = r.ReadFlag();
  p.GeneralProfileIdc = static_cast<uint8_t>(r.ReadBits(5));
  p.GeneralProfileCompatibilityFlags = r.ReadBits(32);
  p.GeneralConstraintIndicatorFlags = uint64_t{r.ReadBits(16)} << 32;
  p.GeneralConstraintIndicatorFlags |= r.ReadBits(32);
  p.GeneralLevelIdc = static_cast<uint8_t>(r.ReadBits(8));
  std::array<bool, 8> profilePresent{}, levelPresent{};
  for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
    profilePresent[i] = r.ReadFlag();
    levelPresent[i] = r.ReadFlag();
  }
  if (maxNumSubLayersMinus1 > 0) r.SkipBits(2 * static_cast<int>(8 - maxNumSubLayersMinus1));
  for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.SkipBits(88);
    if (levelPresent[i]) r.SkipBits(8);
  }
  return p;
}

// scaling_list_data (7.3.4): nothing of it is kept.
support::Status skipScalingListData(RbspReader& r) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
      if (!r.ReadFlag()) {
        if (r.ReadUE() > static_cast<uint32_t>(matrixId)) {
          return Fail("scaling_list_pred_matrix_id_delta out of range");
        }
        continue;
      }
      const int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
      if (sizeId > 1) r.ReadSE();  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefNum && !r.Overrun(); ++i) r.ReadSE();
    }
  }
  return {};
}

// The VUI (E.2.1) up to its timing information.
void readVuiTiming(RbspReader& r, Sps& s) {
  constexpr uint32_t kExtendedSar = 255;  // Table E.1
  if (r.ReadFlag()) {                     // aspect_ratio_info_present_flag
    if (r.ReadBits(8) == kExtendedSar) r.SkipBits(32);
  }
  if (r.ReadFlag()) r.SkipBits(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (r.ReadFlag()) {               // video_signal_type_present_flag
    r.SkipBits(4);                  // video_format, video_full_range_flag
    if (r.ReadFlag()) r.SkipBits(24);
  }
  if (r.ReadFlag()) r.ReadUE(), r.ReadUE();  // chroma_loc_info_present_flag
  r.SkipBits(1);                             // neutral_chroma_indication_flag
  s.FieldSeqFlag = r.ReadFlag();
  r.SkipBits(1);       // frame_field_info_present_flag
  if (r.ReadFlag()) {  // default_display_window_flag
    for (int i = 0; i < 4; ++i) r.ReadUE();
  }
  s.VuiTimingInfoPresentFlag = r.ReadFlag();
  if (s.VuiTimingInfoPresentFlag) {
    s.VuiNumUnitsInTick = r.ReadBits(32);
    s.VuiTimeScale = r.ReadBits(32);
  }
}

// SubWidthC and SubHeightC (Table 6-1).
uint32_t subWidthC(const Sps& s) {
  return (s.ChromaArrayType() == 1 || s.ChromaArrayType() == 2) ? 2 : 1;
}
uint32_t subHeightC(const Sps& s) { return s.ChromaArrayType() == 1 ? 2 : 1; }

support::Status readPictureFormat(RbspReader& r, Sps& s) {
  s.ChromaFormatIdc = r.ReadUE();
  if (r.Overrun()) return Fail(truncated("SPS"));
  if (s.ChromaFormatIdc > 3) return Fail(outOfRange("chroma_format_idc", s.ChromaFormatIdc));
  if (s.ChromaFormatIdc == 3) s.SeparateColourPlaneFlag = r.ReadFlag();
  s.PicWidthInLumaSamples = r.ReadUE();
  s.PicHeightInLumaSamples = r.ReadUE();
  if (r.Overrun()) return Fail(truncated("SPS"));
  if (s.PicWidthInLumaSamples == 0 || s.PicWidthInLumaSamples > kMaxPictureDimension) {
    return Fail(outOfRange("pic_width_in_luma_samples", s.PicWidthInLumaSamples));
  }
  if (s.PicHeightInLumaSamples == 0 || s.PicHeightInLumaSamples > kMaxPictureDimension) {
    return Fail(outOfRange("pic_height_in_luma_samples", s.PicHeightInLumaSamples));
  }
  s.ConformanceWindowFlag = r.ReadFlag();
  if (s.ConformanceWindowFlag) {
    s.ConfWinLeftOffset = r.ReadUE();
    s.ConfWinRightOffset = r.ReadUE();
    s.ConfWinTopOffset = r.ReadUE();
    s.ConfWinBottomOffset = r.ReadUE();
    if (r.Overrun()) return Fail(truncated("SPS"));
    // The window keeps at least one sample each way (7.4.3.2.1).
    const uint64_t cropX = (uint64_t{s.ConfWinLeftOffset} + s.ConfWinRightOffset) * subWidthC(s);
    const uint64_t cropY = (uint64_t{s.ConfWinTopOffset} + s.ConfWinBottomOffset) * subHeightC(s);
    if (cropX >= s.PicWidthInLumaSamples) return Fail(outOfRange("conformance window", cropX));
    if (cropY >= s.PicHeightInLumaSamples) return Fail(outOfRange("conformance window", cropY));
  }
  s.BitDepthLumaMinus8 = r.ReadUE();
  s.BitDepthChromaMinus8 = r.ReadUE();
  s.Log2MaxPicOrderCntLsbMinus4 = r.ReadUE();
  if (r.Overrun()) return Fail(truncated("SPS"));
  if (s.BitDepthLumaMinus8 > 8)
    return Fail(outOfRange("bit_depth_luma_minus8", s.BitDepthLumaMinus8));
  if (s.BitDepthChromaMinus8 > 8) {
    return Fail(outOfRange("bit_depth_chroma_minus8", s.BitDepthChromaMinus8));
  }
  if (s.Log2MaxPicOrderCntLsbMinus4 > 12) {
    return Fail(outOfRange("log2_max_pic_order_cnt_lsb_minus4", s.Log2MaxPicOrderCntLsbMinus4));
  }
  return {};
}

support::Status readOrderingAndBlocks(RbspReader& r, Sps& s) {
  const bool allLayers = r.ReadFlag();  // sps_sub_layer_ordering_info_present_flag
  for (uint32_t i = allLayers ? 0 : s.SpsMaxSubLayersMinus1; i <= s.SpsMaxSubLayersMinus1; ++i) {
    s.SpsMaxDecPicBufferingMinus1[i] = r.ReadUE();
    s.SpsMaxNumReorderPics[i] = r.ReadUE();
    s.SpsMaxLatencyIncreasePlus1[i] = r.ReadUE();
    if (r.Overrun()) return Fail(truncated("SPS"));
    if (s.SpsMaxDecPicBufferingMinus1[i] >= kMaxDpbPictures) {
      return Fail(outOfRange("sps_max_dec_pic_buffering_minus1", s.SpsMaxDecPicBufferingMinus1[i]));
    }
    if (s.SpsMaxNumReorderPics[i] > s.SpsMaxDecPicBufferingMinus1[i]) {
      return Fail(outOfRange("sps_max_num_reorder_pics", s.SpsMaxNumReorderPics[i]));
    }
  }
  if (!allLayers) {
    for (uint32_t i = 0; i < s.SpsMaxSubLayersMinus1; ++i) {
      s.SpsMaxDecPicBufferingMinus1[i] = s.SpsMaxDecPicBufferingMinus1[s.SpsMaxSubLayersMinus1];
      s.SpsMaxNumReorderPics[i] = s.SpsMaxNumReorderPics[s.SpsMaxSubLayersMinus1];
      s.SpsMaxLatencyIncreasePlus1[i] = s.SpsMaxLatencyIncreasePlus1[s.SpsMaxSubLayersMinus1];
    }
  }
  s.Log2MinLumaCodingBlockSizeMinus3 = r.ReadUE();
  s.Log2DiffMaxMinLumaCodingBlockSize = r.ReadUE();
  r.ReadUE();  // log2_min_luma_transform_block_size_minus2
  r.ReadUE();  // log2_diff_max_min_luma_transform_block_size
  r.ReadUE();  // max_transform_hierarchy_depth_inter
  r.ReadUE();  // max_transform_hierarchy_depth_intra
  if (r.Overrun()) return Fail(truncated("SPS"));
  // CtbLog2SizeY of 4 to 6 (7.4.3.2.1), minimum coding blocks of at least 8.
  const uint32_t ctbLog2 =
      s.Log2MinLumaCodingBlockSizeMinus3 + 3 + s.Log2DiffMaxMinLumaCodingBlockSize;
  if (s.Log2MinLumaCodingBlockSizeMinus3 > 3 || ctbLog2 > 6) {
    return Fail(outOfRange("coding tree block size", ctbLog2));
  }
  s.ScalingListEnabledFlag = r.ReadFlag();
  if (s.ScalingListEnabledFlag && r.ReadFlag()) ORV_RETURN_IF_ERROR(skipScalingListData(r));
  s.AmpEnabledFlag = r.ReadFlag();
  s.SampleAdaptiveOffsetEnabledFlag = r.ReadFlag();
  s.PcmEnabledFlag = r.ReadFlag();
  if (s.PcmEnabledFlag) {
    r.SkipBits(8);  // pcm_sample_bit_depth_luma_minus1, pcm_sample_bit_depth_chroma_minus1
    r.ReadUE();     // log2_min_pcm_luma_coding_block_size_minus3
    r.ReadUE();     // log2_diff_max_min_pcm_luma_coding_block_size
    r.SkipBits(1);  // pcm_loop_filter_disabled_flag
  }
  if (r.Overrun()) return Fail(truncated("SPS"));
  return {};
}

support::Status readReferences(RbspReader& r, Sps& s) {
  const uint32_t numSets = r.ReadUE();
  if (r.Overrun()) return Fail(truncated("SPS"));
  if (numSets > kMaxRpsSets) return Fail(outOfRange("num_short_term_ref_pic_sets", numSets));
  s.StRps.reserve(numSets);
  for (uint32_t i = 0; i < numSets; ++i) {
    auto rps = ReadShortTermRps(r, s.StRps, false);
    if (!rps) return Fail(rps.error());
    s.StRps.push_back(*rps);
  }
  s.LongTermRefPicsPresentFlag = r.ReadFlag();
  if (s.LongTermRefPicsPresentFlag) {
    s.NumLongTermRefPicsSps = r.ReadUE();
    if (r.Overrun()) return Fail(truncated("SPS"));
    if (s.NumLongTermRefPicsSps > 32) {
      return Fail(outOfRange("num_long_term_ref_pics_sps", s.NumLongTermRefPicsSps));
    }
    for (uint32_t i = 0; i < s.NumLongTermRefPicsSps; ++i) {
      s.LtRefPicPocLsbSps[i] = r.ReadBits(static_cast<int>(s.Log2MaxPicOrderCntLsbMinus4 + 4));
      s.UsedByCurrPicLtSpsFlag[i] = r.ReadFlag();
    }
  }
  s.SpsTemporalMvpEnabledFlag = r.ReadFlag();
  s.StrongIntraSmoothingEnabledFlag = r.ReadFlag();
  return {};
}

// The derivation of 7.4.8 (7-61, 7-62) for a set predicted from sets[refIdx].
support::Result<ShortTermRps> predictRps(const ShortTermRps& ref, int32_t deltaRps,
                                         std::span<const bool> used,
                                         std::span<const bool> useDelta) {
  ShortTermRps out;
  const uint32_t refNeg = ref.NumNegativePics, refPos = ref.NumPositivePics;
  uint32_t i = 0;
  auto addS0 = [&](int64_t dPoc, bool u) -> bool {
    if (i >= kMaxRpsPictures || dPoc < kMinDeltaPoc) return false;
    out.DeltaPocS0[i] = static_cast<int32_t>(dPoc);
    out.UsedByCurrPicS0[i++] = u;
    return true;
  };
  bool ok = true;
  for (int j = static_cast<int>(refPos) - 1; j >= 0 && ok; --j) {
    const int64_t dPoc = int64_t{ref.DeltaPocS1[j]} + deltaRps;
    if (dPoc < 0 && useDelta[refNeg + j]) ok = addS0(dPoc, used[refNeg + j]);
  }
  if (ok && deltaRps < 0 && useDelta[ref.NumDeltaPocs()])
    ok = addS0(deltaRps, used[ref.NumDeltaPocs()]);
  for (uint32_t j = 0; j < refNeg && ok; ++j) {
    const int64_t dPoc = int64_t{ref.DeltaPocS0[j]} + deltaRps;
    if (dPoc < 0 && useDelta[j]) ok = addS0(dPoc, used[j]);
  }
  out.NumNegativePics = i;
  i = 0;
  auto addS1 = [&](int64_t dPoc, bool u) -> bool {
    if (i >= kMaxRpsPictures || dPoc > kMaxDeltaPoc) return false;
    out.DeltaPocS1[i] = static_cast<int32_t>(dPoc);
    out.UsedByCurrPicS1[i++] = u;
    return true;
  };
  for (int j = static_cast<int>(refNeg) - 1; j >= 0 && ok; --j) {
    const int64_t dPoc = int64_t{ref.DeltaPocS0[j]} + deltaRps;
    if (dPoc > 0 && useDelta[j]) ok = addS1(dPoc, used[j]);
  }
  if (ok && deltaRps > 0 && useDelta[ref.NumDeltaPocs()])
    ok = addS1(deltaRps, used[ref.NumDeltaPocs()]);
  for (uint32_t j = 0; j < refPos && ok; ++j) {
    const int64_t dPoc = int64_t{ref.DeltaPocS1[j]} + deltaRps;
    if (dPoc > 0 && useDelta[refNeg + j]) ok = addS1(dPoc, used[refNeg + j]);
  }
  out.NumPositivePics = i;
  if (!ok || out.NumDeltaPocs() > kMaxRpsPictures)
    return Fail("predicted st_ref_pic_set is too large");
  return out;
}

}  // namespace

uint32_t ShortTermRps::NumUsedByCurr() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < NumNegativePics; ++i) n += UsedByCurrPicS0[i] ? 1 : 0;
  for (uint32_t i = 0; i < NumPositivePics; ++i) n += UsedByCurrPicS1[i] ? 1 : 0;
  return n;
}

support::Result<ShortTermRps> ReadShortTermRps(RbspReader& r, std::span<const ShortTermRps> sets,
                                               bool inSliceHeader) {
  const uint32_t idx = static_cast<uint32_t>(sets.size());
  const bool predicted = idx != 0 && r.ReadFlag();  // inter_ref_pic_set_prediction_flag
  if (predicted) {
    const uint32_t deltaIdxMinus1 = inSliceHeader ? r.ReadUE() : 0;
    const bool sign = r.ReadFlag();
    const uint32_t absMinus1 = r.ReadUE();
    if (r.Overrun()) return Fail(truncated("st_ref_pic_set"));
    if (deltaIdxMinus1 >= idx) return Fail(outOfRange("delta_idx_minus1", deltaIdxMinus1));
    if (absMinus1 > 32767) return Fail(outOfRange("abs_delta_rps_minus1", absMinus1));
    const ShortTermRps& ref = sets[idx - (deltaIdxMinus1 + 1)];
    std::array<bool, kMaxRpsPictures * 2 + 1> used{}, useDelta{};
    for (uint32_t j = 0; j <= ref.NumDeltaPocs(); ++j) {
      used[j] = r.ReadFlag();
      useDelta[j] = used[j] || r.ReadFlag();
    }
    if (r.Overrun()) return Fail(truncated("st_ref_pic_set"));
    const int32_t deltaRps = (sign ? -1 : 1) * static_cast<int32_t>(absMinus1 + 1);
    return predictRps(ref, deltaRps, used, useDelta);
  }
  ShortTermRps s;
  s.NumNegativePics = r.ReadUE();
  s.NumPositivePics = r.ReadUE();
  if (r.Overrun()) return Fail(truncated("st_ref_pic_set"));
  if (s.NumNegativePics > kMaxRpsPictures || s.NumPositivePics > kMaxRpsPictures ||
      s.NumDeltaPocs() > kMaxRpsPictures) {
    return Fail(outOfRange("st_ref_pic_set size", s.NumDeltaPocs()));
  }
  int64_t poc = 0;
  for (uint32_t i = 0; i < s.NumNegativePics; ++i) {
    poc -= int64_t{r.ReadUE()} + 1;
    if (poc < kMinDeltaPoc)
      return Fail(outOfRange("delta_poc_s0_minus1", static_cast<uint64_t>(-poc)));
    s.DeltaPocS0[i] = static_cast<int32_t>(poc);
    s.UsedByCurrPicS0[i] = r.ReadFlag();
  }
  poc = 0;
  for (uint32_t i = 0; i < s.NumPositivePics; ++i) {
    poc += int64_t{r.ReadUE()} + 1;
    if (poc > kMaxDeltaPoc)
      return Fail(outOfRange("delta_poc_s1_minus1", static_cast<uint64_t>(poc)));
    s.DeltaPocS1[i] = static_cast<int32_t>(poc);
    s.UsedByCurrPicS1[i] = r.ReadFlag();
  }
  if (r.Overrun()) return Fail(truncated("st_ref_pic_set"));
  return s;
}

uint32_t Sps::PicSizeInCtbsY() const {
  const uint32_t ctbLog2 = Log2MinLumaCodingBlockSizeMinus3 + 3 + Log2DiffMaxMinLumaCodingBlockSize;
  const uint32_t ctb = 1u << ctbLog2;
  return ((PicWidthInLumaSamples + ctb - 1) >> ctbLog2) *
         ((PicHeightInLumaSamples + ctb - 1) >> ctbLog2);
}

uint32_t Sps::Width() const {
  return PicWidthInLumaSamples - subWidthC(*this) * (ConfWinLeftOffset + ConfWinRightOffset);
}

uint32_t Sps::Height() const {
  return PicHeightInLumaSamples - subHeightC(*this) * (ConfWinTopOffset + ConfWinBottomOffset);
}

std::optional<double> Sps::FrameRate() const {
  if (!VuiTimingInfoPresentFlag || VuiNumUnitsInTick == 0 || VuiTimeScale == 0) return std::nullopt;
  return static_cast<double>(VuiTimeScale) / VuiNumUnitsInTick;
}

support::Result<Sps> ParseSps(std::span<const uint8_t> nalu) {
  ORV_RETURN_IF_ERROR(checkHeader(nalu, NaluType::kSps, "SPS"));
  RbspReader r(nalu.subspan(kNaluHeaderSize));
  Sps s;
  s.SpsVideoParameterSetId = static_cast<uint8_t>(r.ReadBits(4));
  s.SpsMaxSubLayersMinus1 = static_cast<uint8_t>(r.ReadBits(3));
  s.SpsTemporalIdNestingFlag = r.ReadFlag();
  if (s.SpsMaxSubLayersMinus1 > 6) {
    return Fail(outOfRange("sps_max_sub_layers_minus1", s.SpsMaxSubLayersMinus1));
  }
  s.Ptl = readPtl(r, s.SpsMaxSubLayersMinus1);
  s.SpsSeqParameterSetId = r.ReadUE();
  if (r.Overrun()) return Fail(truncated("SPS"));
  if (s.SpsSeqParameterSetId > kMaxSpsId) {
    return Fail(outOfRange("sps_seq_parameter_set_id", s.SpsSeqParameterSetId));
  }
  ORV_RETURN_IF_ERROR(readPictureFormat(r, s));
  ORV_RETURN_IF_ERROR(readOrderingAndBlocks(r, s));
  ORV_RETURN_IF_ERROR(readReferences(r, s));
  s.VuiParametersPresentFlag = r.ReadFlag();
  if (r.Overrun()) return Fail(truncated("SPS"));
  if (s.VuiParametersPresentFlag) {
    readVuiTiming(r, s);
    if (r.Overrun()) return Fail(truncated("SPS"));
  }
  return s;
}

support::Result<Pps> ParsePps(std::span<const uint8_t> nalu) {
  ORV_RETURN_IF_ERROR(checkHeader(nalu, NaluType::kPps, "PPS"));
  RbspReader r(nalu.subspan(kNaluHeaderSize));
  Pps p;
  p.PpsPicParameterSetId = r.ReadUE();
  p.PpsSeqParameterSetId = r.ReadUE();
  p.DependentSliceSegmentsEnabledFlag = r.ReadFlag();
  p.OutputFlagPresentFlag = r.ReadFlag();
  p.NumExtraSliceHeaderBits = r.ReadBits(3);
  r.SkipBits(1);  // sign_data_hiding_enabled_flag
  p.CabacInitPresentFlag = r.ReadFlag();
  p.NumRefIdxL0DefaultActiveMinus1 = r.ReadUE();
  p.NumRefIdxL1DefaultActiveMinus1 = r.ReadUE();
  if (r.Overrun()) return Fail(truncated("PPS"));
  if (p.PpsPicParameterSetId > kMaxPpsId) {
    return Fail(outOfRange("pps_pic_parameter_set_id", p.PpsPicParameterSetId));
  }
  if (p.PpsSeqParameterSetId > kMaxSpsId) {
    return Fail(outOfRange("pps_seq_parameter_set_id", p.PpsSeqParameterSetId));
  }
  if (p.NumRefIdxL0DefaultActiveMinus1 > kMaxRefIdx ||
      p.NumRefIdxL1DefaultActiveMinus1 > kMaxRefIdx) {
    return Fail(
        outOfRange("num_ref_idx_default_active_minus1",
                   std::max(p.NumRefIdxL0DefaultActiveMinus1, p.NumRefIdxL1DefaultActiveMinus1)));
  }
  r.ReadSE();     // init_qp_minus26
  r.SkipBits(1);  // constrained_intra_pred_flag
  const bool transformSkip = r.ReadFlag();
  if (r.ReadFlag()) r.ReadUE();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  r.ReadSE();                    // pps_cb_qp_offset
  r.ReadSE();                    // pps_cr_qp_offset
  p.PpsSliceChromaQpOffsetsPresentFlag = r.ReadFlag();
  p.WeightedPredFlag = r.ReadFlag();
  p.WeightedBipredFlag = r.ReadFlag();
  r.SkipBits(1);  // transquant_bypass_enabled_flag
  p.TilesEnabledFlag = r.ReadFlag();
  p.EntropyCodingSyncEnabledFlag = r.ReadFlag();
  if (p.TilesEnabledFlag) {
    const uint32_t columns = r.ReadUE(), rows = r.ReadUE();
    if (r.Overrun()) return Fail(truncated("PPS"));
    // Tiles are at least one coding tree block: 16888 / 16 of them at most.
    if (columns > 1056 || rows > 1056)
      return Fail(outOfRange("tile count", std::max(columns, rows)));
    if (!r.ReadFlag()) {  // uniform_spacing_flag
      for (uint32_t i = 0; i < columns + rows && !r.Overrun(); ++i) r.ReadUE();
    }
    r.SkipBits(1);  // loop_filter_across_tiles_enabled_flag
  }
  p.PpsLoopFilterAcrossSlicesEnabledFlag = r.ReadFlag();
  if (r.ReadFlag()) {  // deblocking_filter_control_present_flag
    p.DeblockingFilterOverrideEnabledFlag = r.ReadFlag();
    p.PpsDeblockingFilterDisabledFlag = r.ReadFlag();
    if (!p.PpsDeblockingFilterDisabledFlag) r.ReadSE(), r.ReadSE();
  }
  if (r.ReadFlag()) ORV_RETURN_IF_ERROR(skipScalingListData(r));
  p.ListsModificationPresentFlag = r.ReadFlag();
  r.ReadUE();  // log2_parallel_merge_level_minus2
  p.SliceSegmentHeaderExtensionPresentFlag = r.ReadFlag();
  if (r.Overrun()) return Fail(truncated("PPS"));
  if (!r.ReadFlag()) return p;  // pps_extension_present_flag
  const bool range = r.ReadFlag();
  const uint32_t others = r.ReadBits(3);  // multilayer, 3D, screen content
  r.SkipBits(4);                          // pps_extension_4bits
  if (range) {
    if (transformSkip) r.ReadUE();  // log2_max_transform_skip_block_size_minus2
    r.SkipBits(1);                  // cross_component_prediction_enabled_flag
    p.ChromaQpOffsetListEnabledFlag = r.ReadFlag();
  }
  p.SliceHeaderKnown = others == 0;
  if (r.Overrun()) return Fail(truncated("PPS"));
  return p;
}

support::Result<Vps> ParseVps(std::span<const uint8_t> nalu) {
  ORV_RETURN_IF_ERROR(checkHeader(nalu, NaluType::kVps, "VPS"));
  RbspReader r(nalu.subspan(kNaluHeaderSize));
  Vps v;
  v.VpsVideoParameterSetId = static_cast<uint8_t>(r.ReadBits(4));
  r.SkipBits(
      2 + 6);  // vps_base_layer_internal_flag, vps_base_layer_available_flag, vps_max_layers_minus1
  v.VpsMaxSubLayersMinus1 = static_cast<uint8_t>(r.ReadBits(3));
  r.SkipBits(1 + 16);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
  if (v.VpsMaxSubLayersMinus1 > 6) {
    return Fail(outOfRange("vps_max_sub_layers_minus1", v.VpsMaxSubLayersMinus1));
  }
  v.Ptl = readPtl(r, v.VpsMaxSubLayersMinus1);
  if (r.Overrun()) return Fail(truncated("VPS"));
  return v;
}

}  // namespace h265
