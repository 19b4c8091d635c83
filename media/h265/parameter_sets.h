// Video, sequence and picture parameter sets of ITU-T H.265 (7.3.2.1 to 7.3.2.3), read as far as
// a recorder needs them: what names the stream (profile, tier, level, picture size, chroma format,
// bit depth, frame rate) and every field a slice segment header depends on.
//
// Syntax elements keep their names in the standard. Values are range-checked where the standard
// bounds them, so that derived sizes and loop counts are safe to use. The SPS is read up to the
// timing information of its VUI; what follows (HRD, bitstream restriction, extensions) changes
// nothing here. A PPS with the multilayer, 3D or screen content extensions is read, but marked as
// not describing its slice headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/error.h"

namespace h265 {

// profile_tier_level (7.3.3), its general part.
struct ProfileTierLevel {
  uint8_t GeneralProfileSpace = 0;
  bool GeneralTierFlag = false;
  uint8_t GeneralProfileIdc = 0;
  // general_profile_compatibility_flag[j] in bit 31 - j, as the flags are sent.
  uint32_t GeneralProfileCompatibilityFlags = 0;
  // The 48 bits from general_progressive_source_flag on, as sent (high bits first).
  uint64_t GeneralConstraintIndicatorFlags = 0;
  uint8_t GeneralLevelIdc = 0;
};

// Most pictures a short-term reference picture set may name in one direction (A.4.2: the DPB
// holds at most 16).
constexpr size_t kMaxRpsPictures = 16;

// st_ref_pic_set (7.3.7) after the derivation of 7.4.8: what a slice header needs of it.
struct ShortTermRps {
  uint32_t NumNegativePics = 0;
  uint32_t NumPositivePics = 0;
  std::array<int32_t, kMaxRpsPictures> DeltaPocS0{};
  std::array<int32_t, kMaxRpsPictures> DeltaPocS1{};
  std::array<bool, kMaxRpsPictures> UsedByCurrPicS0{};
  std::array<bool, kMaxRpsPictures> UsedByCurrPicS1{};

  uint32_t NumDeltaPocs() const { return NumNegativePics + NumPositivePics; }
  uint32_t NumUsedByCurr() const;
};

struct Sps {
  uint8_t SpsVideoParameterSetId = 0;
  uint8_t SpsMaxSubLayersMinus1 = 0;
  bool SpsTemporalIdNestingFlag = false;
  ProfileTierLevel Ptl;
  uint32_t SpsSeqParameterSetId = 0;
  uint32_t ChromaFormatIdc = 1;
  bool SeparateColourPlaneFlag = false;
  uint32_t PicWidthInLumaSamples = 0;
  uint32_t PicHeightInLumaSamples = 0;
  bool ConformanceWindowFlag = false;
  uint32_t ConfWinLeftOffset = 0;
  uint32_t ConfWinRightOffset = 0;
  uint32_t ConfWinTopOffset = 0;
  uint32_t ConfWinBottomOffset = 0;
  uint32_t BitDepthLumaMinus8 = 0;
  uint32_t BitDepthChromaMinus8 = 0;
  uint32_t Log2MaxPicOrderCntLsbMinus4 = 0;
  // Per sub-layer; filled for every sub-layer when only the highest is sent (7.4.3.2.1).
  std::array<uint32_t, 8> SpsMaxDecPicBufferingMinus1{};
  std::array<uint32_t, 8> SpsMaxNumReorderPics{};
  std::array<uint32_t, 8> SpsMaxLatencyIncreasePlus1{};
  uint32_t Log2MinLumaCodingBlockSizeMinus3 = 0;
  uint32_t Log2DiffMaxMinLumaCodingBlockSize = 0;
  bool ScalingListEnabledFlag = false;
  bool AmpEnabledFlag = false;
  bool SampleAdaptiveOffsetEnabledFlag = false;
  bool PcmEnabledFlag = false;
  std::vector<ShortTermRps> StRps;  // num_short_term_ref_pic_sets of them
  bool LongTermRefPicsPresentFlag = false;
  uint32_t NumLongTermRefPicsSps = 0;
  std::array<uint32_t, 33> LtRefPicPocLsbSps{};
  std::array<bool, 33> UsedByCurrPicLtSpsFlag{};
  bool SpsTemporalMvpEnabledFlag = false;
  bool StrongIntraSmoothingEnabledFlag = false;
  bool VuiParametersPresentFlag = false;
  // VUI timing (E.2.1), when sent.
  bool VuiTimingInfoPresentFlag = false;
  uint32_t VuiNumUnitsInTick = 0;
  uint32_t VuiTimeScale = 0;
  bool FieldSeqFlag = false;

  uint32_t ChromaArrayType() const { return SeparateColourPlaneFlag ? 0 : ChromaFormatIdc; }
  uint32_t MaxPicOrderCntLsb() const { return 1u << (Log2MaxPicOrderCntLsbMinus4 + 4); }
  // PicSizeInCtbsY (7-10 to 7-17).
  uint32_t PicSizeInCtbsY() const;
  // Picture size inside the conformance window, in luma samples.
  uint32_t Width() const;
  uint32_t Height() const;
  // Pictures per second from the VUI timing (E.3.1: one tick per picture).
  std::optional<double> FrameRate() const;
  // sps_max_num_reorder_pics of the highest sub-layer: how many pictures may precede any picture
  // in decoding order and follow it in output order.
  uint32_t MaxNumReorderPics() const { return SpsMaxNumReorderPics[SpsMaxSubLayersMinus1]; }
};

struct Pps {
  uint32_t PpsPicParameterSetId = 0;
  uint32_t PpsSeqParameterSetId = 0;
  bool DependentSliceSegmentsEnabledFlag = false;
  bool OutputFlagPresentFlag = false;
  uint32_t NumExtraSliceHeaderBits = 0;
  bool CabacInitPresentFlag = false;
  uint32_t NumRefIdxL0DefaultActiveMinus1 = 0;
  uint32_t NumRefIdxL1DefaultActiveMinus1 = 0;
  bool PpsSliceChromaQpOffsetsPresentFlag = false;
  bool WeightedPredFlag = false;
  bool WeightedBipredFlag = false;
  bool TilesEnabledFlag = false;
  bool EntropyCodingSyncEnabledFlag = false;
  bool PpsLoopFilterAcrossSlicesEnabledFlag = false;
  bool DeblockingFilterOverrideEnabledFlag = false;
  bool PpsDeblockingFilterDisabledFlag = false;
  bool ListsModificationPresentFlag = false;
  bool SliceSegmentHeaderExtensionPresentFlag = false;
  bool ChromaQpOffsetListEnabledFlag = false;  // pps_range_extension
  // False with an extension whose slice header fields are not read here.
  bool SliceHeaderKnown = true;
};

// Each takes a whole NAL unit, its two header bytes included.
support::Result<Sps> ParseSps(std::span<const uint8_t> nalu);
support::Result<Pps> ParsePps(std::span<const uint8_t> nalu);
// vps_video_parameter_set_id and the profile_tier_level of a VPS (7.3.2.1).
struct Vps {
  uint8_t VpsVideoParameterSetId = 0;
  uint8_t VpsMaxSubLayersMinus1 = 0;
  ProfileTierLevel Ptl;
};
support::Result<Vps> ParseVps(std::span<const uint8_t> nalu);

}  // namespace h265

namespace h264 {
class RbspReader;
}

namespace h265 {

// st_ref_pic_set(stRpsIdx) (7.3.7) with the derivation of 7.4.8, stRpsIdx being sets.size():
// sets holds those before it, of the SPS. A slice header's own set (inSliceHeader) follows all
// of the SPS's.
support::Result<ShortTermRps> ReadShortTermRps(h264::RbspReader& r,
                                               std::span<const ShortTermRps> sets,
                                               bool inSliceHeader);

}  // namespace h265
