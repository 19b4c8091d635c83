// Sequence parameter set, ITU-T H.264 7.3.2.1.1, with the VUI of Annex E.1.1.
//
// Every syntax element is kept under its name in the standard. Values are range-checked
// where the standard bounds them, so that derived sizes and loop counts are safe to use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "support/error.h"

namespace h264 {

struct HrdParameters {  // E.1.2
  uint32_t CpbCntMinus1 = 0;
  uint8_t BitRateScale = 0;
  uint8_t CpbSizeScale = 0;
  std::array<uint32_t, 32> BitRateValueMinus1{};
  std::array<uint32_t, 32> CpbSizeValueMinus1{};
  std::array<bool, 32> CbrFlag{};
  uint8_t InitialCpbRemovalDelayLengthMinus1 = 0;
  uint8_t CpbRemovalDelayLengthMinus1 = 0;
  uint8_t DpbOutputDelayLengthMinus1 = 0;
  uint8_t TimeOffsetLength = 0;
};

struct VuiParameters {  // E.1.1
  bool AspectRatioInfoPresentFlag = false;
  uint8_t AspectRatioIdc = 0;
  uint16_t SarWidth = 0;
  uint16_t SarHeight = 0;
  bool OverscanInfoPresentFlag = false;
  bool OverscanAppropriateFlag = false;
  bool VideoSignalTypePresentFlag = false;
  uint8_t VideoFormat = 5;
  bool VideoFullRangeFlag = false;
  bool ColourDescriptionPresentFlag = false;
  uint8_t ColourPrimaries = 2;
  uint8_t TransferCharacteristics = 2;
  uint8_t MatrixCoefficients = 2;
  bool ChromaLocInfoPresentFlag = false;
  uint32_t ChromaSampleLocTypeTopField = 0;
  uint32_t ChromaSampleLocTypeBottomField = 0;
  bool TimingInfoPresentFlag = false;
  uint32_t NumUnitsInTick = 0;
  uint32_t TimeScale = 0;
  bool FixedFrameRateFlag = false;
  std::optional<HrdParameters> NalHrd;
  std::optional<HrdParameters> VclHrd;
  bool LowDelayHrdFlag = false;
  bool PicStructPresentFlag = false;
  bool BitstreamRestrictionFlag = false;
  bool MotionVectorsOverPicBoundariesFlag = false;
  uint32_t MaxBytesPerPicDenom = 0;
  uint32_t MaxBitsPerMbDenom = 0;
  uint32_t Log2MaxMvLengthHorizontal = 0;
  uint32_t Log2MaxMvLengthVertical = 0;
  uint32_t MaxNumReorderFrames = 0;
  uint32_t MaxDecFrameBuffering = 0;
};

struct Sps {
  uint8_t ProfileIdc = 0;
  uint8_t ConstraintFlags = 0;  // constraint_set0_flag .. constraint_set5_flag, high bits first
  uint8_t LevelIdc = 0;
  uint32_t SeqParameterSetId = 0;

  // Present for the profiles listed in 7.3.2.1.1; the defaults are the inferred values.
  uint32_t ChromaFormatIdc = 1;
  bool SeparateColourPlaneFlag = false;
  uint32_t BitDepthLumaMinus8 = 0;
  uint32_t BitDepthChromaMinus8 = 0;
  bool QpprimeYZeroTransformBypassFlag = false;
  bool SeqScalingMatrixPresentFlag = false;
  // Per list i: whether it was sent; the values after 7.3.2.1.1.1 (fall-back rules are left to
  // the decoder, so a list that was not sent stays all zero).
  std::array<bool, 12> SeqScalingListPresentFlag{};
  std::array<std::array<uint8_t, 16>, 6> ScalingList4x4{};
  std::array<std::array<uint8_t, 64>, 6> ScalingList8x8{};
  std::array<bool, 12> UseDefaultScalingMatrixFlag{};

  uint32_t Log2MaxFrameNumMinus4 = 0;
  uint32_t PicOrderCntType = 0;
  uint32_t Log2MaxPicOrderCntLsbMinus4 = 0;
  bool DeltaPicOrderAlwaysZeroFlag = false;
  int32_t OffsetForNonRefPic = 0;
  int32_t OffsetForTopToBottomField = 0;
  uint32_t NumRefFramesInPicOrderCntCycle = 0;
  std::array<int32_t, 255> OffsetForRefFrame{};
  uint32_t MaxNumRefFrames = 0;
  bool GapsInFrameNumValueAllowedFlag = false;
  uint32_t PicWidthInMbsMinus1 = 0;
  uint32_t PicHeightInMapUnitsMinus1 = 0;
  bool FrameMbsOnlyFlag = false;
  bool MbAdaptiveFrameFieldFlag = false;
  bool Direct8x8InferenceFlag = false;
  bool FrameCroppingFlag = false;
  uint32_t FrameCropLeftOffset = 0;
  uint32_t FrameCropRightOffset = 0;
  uint32_t FrameCropTopOffset = 0;
  uint32_t FrameCropBottomOffset = 0;
  std::optional<VuiParameters> Vui;

  // ChromaArrayType (7.4.2.1.1).
  uint32_t ChromaArrayType() const { return SeparateColourPlaneFlag ? 0 : ChromaFormatIdc; }
  // Picture size after cropping, in luma samples.
  uint32_t Width() const;
  uint32_t Height() const;
  // Frame rate from the VUI timing information (E.2.1), when it is there.
  std::optional<double> FrameRate() const;
};

// Parses a whole SPS NAL unit, header byte included.
support::Result<Sps> ParseSps(std::span<const uint8_t> nalu);

}  // namespace h264
