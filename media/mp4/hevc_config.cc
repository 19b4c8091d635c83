/*
 * Builds an MP4 track's HEVC configuration from one VPS, one SPS and one PPS. The VPS and PPS are
 * checked only by NAL type and stored as given, while the SPS is parsed and supplies every scalar
 * field.
 */
#include "media/h265/nalu.h"
#include "media/h265/parameter_sets.h"
#include "media/mp4/track.h"

namespace mp4 {

support::Result<HevcConfig> MakeHevcConfig(std::span<const uint8_t> vps,
                                           std::span<const uint8_t> sps,
                                           std::span<const uint8_t> pps) {
  if (!h265::IsType(vps, h265::NaluType::kVps)) return support::Fail("not a VPS");
  if (!h265::IsType(pps, h265::NaluType::kPps)) return support::Fail("not a PPS");
  auto s = h265::ParseSps(sps);
  if (!s) return support::Fail(s.error());
  HevcConfig c;
  c.GeneralProfileSpace = s->Ptl.GeneralProfileSpace;
  c.GeneralTierFlag = s->Ptl.GeneralTierFlag;
  c.GeneralProfileIdc = s->Ptl.GeneralProfileIdc;
  c.GeneralProfileCompatibilityFlags = s->Ptl.GeneralProfileCompatibilityFlags;
  c.GeneralConstraintIndicatorFlags = s->Ptl.GeneralConstraintIndicatorFlags;
  c.GeneralLevelIdc = s->Ptl.GeneralLevelIdc;
  c.ChromaFormatIdc = static_cast<uint8_t>(s->ChromaFormatIdc);
  c.BitDepthLumaMinus8 = static_cast<uint8_t>(s->BitDepthLumaMinus8);
  c.BitDepthChromaMinus8 = static_cast<uint8_t>(s->BitDepthChromaMinus8);
  // The SPS stores the count less one, so 0 there means one temporal layer.
  c.NumTemporalLayers = static_cast<uint8_t>(s->SpsMaxSubLayersMinus1 + 1);
  c.TemporalIdNested = s->SpsTemporalIdNestingFlag;
  c.Width = static_cast<uint16_t>(s->Width());
  c.Height = static_cast<uint16_t>(s->Height());
  // The units are copied, so the caller's spans need not outlive the returned record.
  c.Vps.emplace_back(vps.begin(), vps.end());
  c.Sps.emplace_back(sps.begin(), sps.end());
  c.Pps.emplace_back(pps.begin(), pps.end());
  return c;
}

}  // namespace mp4
