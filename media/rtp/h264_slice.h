// Whether the received beginning of an H.264 slice NAL unit holds its whole slice header (ITU-T
// H.264 7.3.3): a decoder can then place the slice and conceal what is missing of its data.
// The header's length depends on the sequence and picture parameter sets, which are learnt
// from the stream (and may be given beforehand, from the session description).
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "media/h264/sps.h"

namespace rtp {

class H264SliceHeaders {
 public:
  // Takes an SPS or PPS NAL unit; other NAL units and sets that do not parse are ignored.
  void Learn(std::span<const uint8_t> nalu);
  // False also when the parameter sets the slice names are not known.
  bool HoldsSliceHeader(std::span<const uint8_t> begin) const;

 private:
  // What a slice header depends on of a picture parameter set (7.3.2.2).
  struct Pps {
    uint32_t SpsId = 0;
    bool EntropyCodingModeFlag = false;
    bool BottomFieldPicOrderInFramePresentFlag = false;
    uint32_t NumRefIdxL0DefaultActiveMinus1 = 0;
    uint32_t NumRefIdxL1DefaultActiveMinus1 = 0;
    bool WeightedPredFlag = false;
    uint32_t WeightedBipredIdc = 0;
    bool DeblockingFilterControlPresentFlag = false;
    bool RedundantPicCntPresentFlag = false;
  };

  std::map<uint32_t, h264::Sps> sps_;
  std::map<uint32_t, Pps> pps_;
};

}  // namespace rtp
