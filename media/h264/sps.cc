/*
 * Turns an SPS NAL unit into an Sps value, or into an error at the first problem found. ParseSps
 * reads the fields in bitstream order through one RbspReader, whose position is shared with
 * readScalingList, readVui and readHrd, so reading a field too many or too few shifts everything
 * after it. Values that bound a loop or an index are checked before that use, first for overrun
 * and then for range. Width(), Height() and FrameRate() later derive the picture size and rate
 * from the stored fields.
 */
#include "media/h264/sps.h"

#include <string>

#include "media/h264/nalu.h"
#include "media/h264/rbsp_reader.h"

namespace h264 {
namespace {

using support::Error;
using support::Fail;

// Highest MaxDpbFrames of Table A-1; no reordering or buffering count may exceed it.
constexpr uint32_t kMaxDpbFrames = 16;
// Keeps derived picture sizes inside 16 bits per dimension.
constexpr uint32_t kMaxMbsPerDimension = 4096;

Error truncated() { return Error("SPS is truncated"); }

// Takes 64 bits because the cropping totals passed in ParseSps can exceed 32 bits.
Error outOfRange(const char* field, uint64_t value) {
  return Error(std::string(field) + " out of range: " + std::to_string(value));
}

// Tells whether the chroma format, bit depth and scaling matrix fields follow the SPS id. A wrong
// answer for a profile would make ParseSps read those bits as other fields. Profiles not listed
// keep the defaults of Sps, which are 4:2:0 and 8 bits.
bool hasChromaInfo(uint8_t profileIdc) {
  switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// 7.3.2.1.1.1. Returns false on a delta_scale outside [-128, 127].
template <size_t N>
bool readScalingList(RbspReader& r, std::array<uint8_t, N>& list, bool& useDefault) {
  // Each entry is coded as a difference from the one before, and the first counts from 8: a delta
  // of 8 gives 16.
  int lastScale = 8;
  int nextScale = 8;
  for (size_t j = 0; j < N; ++j) {
    // Once nextScale is 0 the stream holds no more deltas for this list, and the remaining entries
    // repeat lastScale.
    if (nextScale != 0) {
      int32_t delta = r.ReadSE();
      if (r.Overrun()) return true;  // reported by the caller as truncation
      if (delta < -128 || delta > 127) return false;
      // Adding 256 keeps the left side of % from going negative. With lastScale 16 and delta -20
      // the result is 252, not -4.
      nextScale = (lastScale + delta + 256) % 256;
      // Only a zero at the first entry (delta -8) selects the default matrix. The flag then stays
      // set, as no later pass reaches this line; the list itself is filled with 8 and must not be
      // taken for the real matrix.
      useDefault = (j == 0 && nextScale == 0);
    }
    list[j] = static_cast<uint8_t>(nextScale == 0 ? lastScale : nextScale);
    lastScale = list[j];
  }
  return true;
}

// Reads one HRD block; readVui calls it for the NAL and for the VCL parameters. The count must be
// checked before the loop, because the arrays hold 32 entries.
support::Result<HrdParameters> readHrd(RbspReader& r) {
  HrdParameters h;
  h.CpbCntMinus1 = r.ReadUE();
  if (r.Overrun()) return Fail(truncated());
  if (h.CpbCntMinus1 > 31) return Fail(outOfRange("cpb_cnt_minus1", h.CpbCntMinus1));
  h.BitRateScale = static_cast<uint8_t>(r.ReadBits(4));
  h.CpbSizeScale = static_cast<uint8_t>(r.ReadBits(4));
  // The count is stored minus one, so the loop includes its bound: 0 reads one entry and 31 fills
  // the arrays.
  for (uint32_t i = 0; i <= h.CpbCntMinus1; ++i) {
    h.BitRateValueMinus1[i] = r.ReadUE();
    h.CpbSizeValueMinus1[i] = r.ReadUE();
    h.CbrFlag[i] = r.ReadFlag();
  }
  h.InitialCpbRemovalDelayLengthMinus1 = static_cast<uint8_t>(r.ReadBits(5));
  h.CpbRemovalDelayLengthMinus1 = static_cast<uint8_t>(r.ReadBits(5));
  h.DpbOutputDelayLengthMinus1 = static_cast<uint8_t>(r.ReadBits(5));
  h.TimeOffsetLength = static_cast<uint8_t>(r.ReadBits(5));
  // One check is enough for the loop and the lengths, since the loop is bounded even when the data
  // runs out.
  if (r.Overrun()) return Fail(truncated());
  return h;
}

// Reads the VUI fields in order. A group whose presence flag is 0 takes no bits beyond that flag
// and leaves its members at their defaults.
support::Result<VuiParameters> readVui(RbspReader& r) {
  constexpr uint8_t kExtendedSar = 255;  // Table E-1
  VuiParameters v;
  v.AspectRatioInfoPresentFlag = r.ReadFlag();
  if (v.AspectRatioInfoPresentFlag) {
    v.AspectRatioIdc = static_cast<uint8_t>(r.ReadBits(8));
    // Only this value is followed by an explicit ratio; with others SarWidth and SarHeight stay 0
    // and AspectRatioIdc alone gives the ratio.
    if (v.AspectRatioIdc == kExtendedSar) {
      v.SarWidth = static_cast<uint16_t>(r.ReadBits(16));
      v.SarHeight = static_cast<uint16_t>(r.ReadBits(16));
    }
  }
  v.OverscanInfoPresentFlag = r.ReadFlag();
  if (v.OverscanInfoPresentFlag) v.OverscanAppropriateFlag = r.ReadFlag();
  v.VideoSignalTypePresentFlag = r.ReadFlag();
  if (v.VideoSignalTypePresentFlag) {
    v.VideoFormat = static_cast<uint8_t>(r.ReadBits(3));
    v.VideoFullRangeFlag = r.ReadFlag();
    v.ColourDescriptionPresentFlag = r.ReadFlag();
    if (v.ColourDescriptionPresentFlag) {
      v.ColourPrimaries = static_cast<uint8_t>(r.ReadBits(8));
      v.TransferCharacteristics = static_cast<uint8_t>(r.ReadBits(8));
      v.MatrixCoefficients = static_cast<uint8_t>(r.ReadBits(8));
    }
  }
  v.ChromaLocInfoPresentFlag = r.ReadFlag();
  if (v.ChromaLocInfoPresentFlag) {
    v.ChromaSampleLocTypeTopField = r.ReadUE();
    v.ChromaSampleLocTypeBottomField = r.ReadUE();
    if (r.Overrun()) return Fail(truncated());
    if (v.ChromaSampleLocTypeTopField > 5) {
      return Fail(outOfRange("chroma_sample_loc_type_top_field", v.ChromaSampleLocTypeTopField));
    }
    if (v.ChromaSampleLocTypeBottomField > 5) {
      return Fail(
          outOfRange("chroma_sample_loc_type_bottom_field", v.ChromaSampleLocTypeBottomField));
    }
  }
  v.TimingInfoPresentFlag = r.ReadFlag();
  if (v.TimingInfoPresentFlag) {
    v.NumUnitsInTick = r.ReadBits(32);
    v.TimeScale = r.ReadBits(32);
    v.FixedFrameRateFlag = r.ReadFlag();
  }
  // The two HRD flags are not stored: an engaged NalHrd or VclHrd records them.
  bool nalHrd = r.ReadFlag();
  if (nalHrd) {
    auto h = readHrd(r);
    if (!h) return Fail(h.error());
    v.NalHrd = *h;
  }
  bool vclHrd = r.ReadFlag();
  if (vclHrd) {
    auto h = readHrd(r);
    if (!h) return Fail(h.error());
    v.VclHrd = *h;
  }
  // This bit exists only when at least one HRD block was sent. Reading it regardless would shift
  // the fields below by one bit.
  if (nalHrd || vclHrd) v.LowDelayHrdFlag = r.ReadFlag();
  v.PicStructPresentFlag = r.ReadFlag();
  v.BitstreamRestrictionFlag = r.ReadFlag();
  if (v.BitstreamRestrictionFlag) {
    v.MotionVectorsOverPicBoundariesFlag = r.ReadFlag();
    v.MaxBytesPerPicDenom = r.ReadUE();
    v.MaxBitsPerMbDenom = r.ReadUE();
    v.Log2MaxMvLengthHorizontal = r.ReadUE();
    v.Log2MaxMvLengthVertical = r.ReadUE();
    v.MaxNumReorderFrames = r.ReadUE();
    v.MaxDecFrameBuffering = r.ReadUE();
    if (r.Overrun()) return Fail(truncated());
    // The buffering limit is checked first, so the comparison with the reorder count below also
    // holds that count to 16.
    if (v.MaxDecFrameBuffering > kMaxDpbFrames) {
      return Fail(outOfRange("max_dec_frame_buffering", v.MaxDecFrameBuffering));
    }
    if (v.MaxNumReorderFrames > v.MaxDecFrameBuffering) {
      return Fail(outOfRange("max_num_reorder_frames", v.MaxNumReorderFrames));
    }
  }
  // Catches an overrun in the fields read since the last check, among them the timing values and
  // the closing flags.
  if (r.Overrun()) return Fail(truncated());
  return v;
}

// CropUnitX and CropUnitY of 7.4.2.1.1, from SubWidthC and SubHeightC of Table 6-1.
uint32_t cropUnitX(const Sps& s) {
  // 4:2:0 and 4:2:2 have half as many chroma samples per row, so cropping moves in steps of two
  // luma samples. Monochrome, 4:4:4 and separate colour planes crop by single samples.
  return (s.ChromaArrayType() == 1 || s.ChromaArrayType() == 2) ? 2 : 1;
}

// The step doubles when field coding is possible and doubles again for 4:2:0, whose chroma is also
// halved vertically: interlaced 4:2:0 gives 4, progressive 4:2:2 gives 1.
uint32_t cropUnitY(const Sps& s) {
  return (2 - (s.FrameMbsOnlyFlag ? 1 : 0)) * (s.ChromaArrayType() == 1 ? 2 : 1);
}

}  // namespace

// The subtraction is unsigned, so the crop must be smaller than the coded width. ParseSps enforces
// this; an Sps filled in by hand must keep to it too. For example, 21 macroblocks give 336, and a
// right offset of 7 in 4:2:0 leaves 322.
uint32_t Sps::Width() const {
  uint32_t cropX = cropUnitX(*this) * (FrameCropLeftOffset + FrameCropRightOffset);
  return (PicWidthInMbsMinus1 + 1) * 16 - cropX;
}

// A map unit covers one macroblock row in frame-only streams and two otherwise. 68 progressive
// units give 1088 lines; a 4:2:0 bottom offset of 4 removes 8 and leaves 1080.
uint32_t Sps::Height() const {
  uint32_t cropY = cropUnitY(*this) * (FrameCropTopOffset + FrameCropBottomOffset);
  return (2 - (FrameMbsOnlyFlag ? 1 : 0)) * (PicHeightInMapUnitsMinus1 + 1) * 16 - cropY;
}

// Gives no value when the timing is missing or either number is zero, which also avoids a division
// by zero. TimeScale 50 with NumUnitsInTick 1 gives 25. FixedFrameRateFlag is not consulted.
std::optional<double> Sps::FrameRate() const {
  if (!Vui || !Vui->TimingInfoPresentFlag || Vui->NumUnitsInTick == 0 || Vui->TimeScale == 0) {
    return std::nullopt;
  }
  // E.2.1: one frame lasts two ticks.
  return static_cast<double>(Vui->TimeScale) / (2.0 * Vui->NumUnitsInTick);
}

// The span must start at the NAL header byte, without a start code. Bits after the last field read
// here are not examined.
support::Result<Sps> ParseSps(std::span<const uint8_t> nalu) {
  if (nalu.empty()) return Fail("SPS is empty");
  if (!IsType(nalu, NaluType::kSps)) {
    return Fail("not an SPS NAL unit (type " + std::to_string(TypeOf(nalu)) + ")");
  }
  RbspReader r(nalu.subspan(1));
  Sps s;
  s.ProfileIdc = static_cast<uint8_t>(r.ReadBits(8));
  s.ConstraintFlags = static_cast<uint8_t>(r.ReadBits(8));
  s.LevelIdc = static_cast<uint8_t>(r.ReadBits(8));
  s.SeqParameterSetId = r.ReadUE();
  // Overrun is tested before the range, so a short unit is reported as truncated and not as a bad
  // value.
  if (r.Overrun()) return Fail(truncated());
  if (s.SeqParameterSetId > 31)
    return Fail(outOfRange("seq_parameter_set_id", s.SeqParameterSetId));

  if (hasChromaInfo(s.ProfileIdc)) {
    s.ChromaFormatIdc = r.ReadUE();
    if (r.Overrun()) return Fail(truncated());
    if (s.ChromaFormatIdc > 3) return Fail(outOfRange("chroma_format_idc", s.ChromaFormatIdc));
    // The flag is coded for 4:4:4 only. When set, ChromaArrayType() becomes 0, which changes the
    // crop units below.
    if (s.ChromaFormatIdc == 3) s.SeparateColourPlaneFlag = r.ReadFlag();
    s.BitDepthLumaMinus8 = r.ReadUE();
    s.BitDepthChromaMinus8 = r.ReadUE();
    if (r.Overrun()) return Fail(truncated());
    if (s.BitDepthLumaMinus8 > 6)
      return Fail(outOfRange("bit_depth_luma_minus8", s.BitDepthLumaMinus8));
    if (s.BitDepthChromaMinus8 > 6) {
      return Fail(outOfRange("bit_depth_chroma_minus8", s.BitDepthChromaMinus8));
    }
    s.QpprimeYZeroTransformBypassFlag = r.ReadFlag();
    s.SeqScalingMatrixPresentFlag = r.ReadFlag();
    if (s.SeqScalingMatrixPresentFlag) {
      // Six 4x4 lists come first, then two 8x8 lists, or six for 4:4:4. Hence index i - 6 into
      // ScalingList8x8 below.
      size_t lists = s.ChromaFormatIdc != 3 ? 8 : 12;
      for (size_t i = 0; i < lists; ++i) {
        s.SeqScalingListPresentFlag[i] = r.ReadFlag();
        if (!s.SeqScalingListPresentFlag[i]) continue;
        bool ok =
            i < 6 ? readScalingList(r, s.ScalingList4x4[i], s.UseDefaultScalingMatrixFlag[i])
                  : readScalingList(r, s.ScalingList8x8[i - 6], s.UseDefaultScalingMatrixFlag[i]);
        // Must come before the test of ok, because readScalingList returns true when the data runs
        // out.
        if (r.Overrun()) return Fail(truncated());
        if (!ok) return Fail("delta_scale out of range in scaling list " + std::to_string(i));
      }
    }
  }

  s.Log2MaxFrameNumMinus4 = r.ReadUE();
  s.PicOrderCntType = r.ReadUE();
  if (r.Overrun()) return Fail(truncated());
  if (s.Log2MaxFrameNumMinus4 > 12) {
    return Fail(outOfRange("log2_max_frame_num_minus4", s.Log2MaxFrameNumMinus4));
  }
  switch (s.PicOrderCntType) {
    case 0:
      s.Log2MaxPicOrderCntLsbMinus4 = r.ReadUE();
      if (r.Overrun()) return Fail(truncated());
      if (s.Log2MaxPicOrderCntLsbMinus4 > 12) {
        return Fail(outOfRange("log2_max_pic_order_cnt_lsb_minus4", s.Log2MaxPicOrderCntLsbMinus4));
      }
      break;
    case 1:
      s.DeltaPicOrderAlwaysZeroFlag = r.ReadFlag();
      s.OffsetForNonRefPic = r.ReadSE();
      s.OffsetForTopToBottomField = r.ReadSE();
      s.NumRefFramesInPicOrderCntCycle = r.ReadUE();
      if (r.Overrun()) return Fail(truncated());
      // Guards OffsetForRefFrame, which has 255 entries. An overrun inside the loop is caught by
      // the check after the frame size fields.
      if (s.NumRefFramesInPicOrderCntCycle > 255) {
        return Fail(
            outOfRange("num_ref_frames_in_pic_order_cnt_cycle", s.NumRefFramesInPicOrderCntCycle));
      }
      for (uint32_t i = 0; i < s.NumRefFramesInPicOrderCntCycle; ++i)
        s.OffsetForRefFrame[i] = r.ReadSE();
      break;
    case 2:
      break;
    default:
      return Fail(outOfRange("pic_order_cnt_type", s.PicOrderCntType));
  }

  s.MaxNumRefFrames = r.ReadUE();
  s.GapsInFrameNumValueAllowedFlag = r.ReadFlag();
  s.PicWidthInMbsMinus1 = r.ReadUE();
  s.PicHeightInMapUnitsMinus1 = r.ReadUE();
  s.FrameMbsOnlyFlag = r.ReadFlag();
  if (r.Overrun()) return Fail(truncated());
  if (s.MaxNumRefFrames > kMaxDpbFrames)
    return Fail(outOfRange("max_num_ref_frames", s.MaxNumRefFrames));
  if (s.PicWidthInMbsMinus1 >= kMaxMbsPerDimension) {
    return Fail(outOfRange("pic_width_in_mbs_minus1", s.PicWidthInMbsMinus1));
  }
  // The limit is half that of the width because a map unit may stand for two macroblock rows.
  if (s.PicHeightInMapUnitsMinus1 >= kMaxMbsPerDimension / 2) {
    return Fail(outOfRange("pic_height_in_map_units_minus1", s.PicHeightInMapUnitsMinus1));
  }
  if (!s.FrameMbsOnlyFlag) s.MbAdaptiveFrameFieldFlag = r.ReadFlag();
  s.Direct8x8InferenceFlag = r.ReadFlag();
  s.FrameCroppingFlag = r.ReadFlag();
  if (s.FrameCroppingFlag) {
    // Each offset can be close to 2^32, so the sums below are formed in 64 bits; in 32 bits they
    // could wrap and pass the check.
    s.FrameCropLeftOffset = r.ReadUE();
    s.FrameCropRightOffset = r.ReadUE();
    s.FrameCropTopOffset = r.ReadUE();
    s.FrameCropBottomOffset = r.ReadUE();
    if (r.Overrun()) return Fail(truncated());
    // The cropped picture must keep at least one sample in each direction (7.4.2.1.1).
    uint64_t cropX = (uint64_t{s.FrameCropLeftOffset} + s.FrameCropRightOffset) * cropUnitX(s);
    uint64_t cropY = (uint64_t{s.FrameCropTopOffset} + s.FrameCropBottomOffset) * cropUnitY(s);
    uint64_t fullWidth = uint64_t{s.PicWidthInMbsMinus1 + 1} * 16;
    uint64_t fullHeight =
        uint64_t{2 - (s.FrameMbsOnlyFlag ? 1u : 0u)} * (s.PicHeightInMapUnitsMinus1 + 1) * 16;
    // Equality is refused as well: offsets 4 and 4 with unit 2 remove 16 samples, all of a picture
    // one macroblock wide.
    if (cropX >= fullWidth) return Fail(outOfRange("horizontal frame cropping", cropX));
    if (cropY >= fullHeight) return Fail(outOfRange("vertical frame cropping", cropY));
  }
  bool vuiPresent = r.ReadFlag();
  if (r.Overrun()) return Fail(truncated());
  if (vuiPresent) {
    auto vui = readVui(r);
    if (!vui) return Fail(vui.error());
    s.Vui = *vui;
  }
  return s;
}

}  // namespace h264
