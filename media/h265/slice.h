// Slice segment headers (ITU-T H.265 7.3.6.1) under the parameter sets they name, which are
// learnt from the stream (or given beforehand, from a session description).
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "media/h265/parameter_sets.h"
#include "support/error.h"

namespace h265 {

enum class SliceType : uint32_t { kB = 0, kP = 1, kI = 2 };  // Table 7-7

struct SliceHeader {
  uint8_t NalUnitType = 0;
  bool FirstSliceSegmentInPicFlag = false;
  uint32_t SlicePicParameterSetId = 0;
  bool DependentSliceSegmentFlag = false;
  uint32_t SliceSegmentAddress = 0;
  // Of the independent slice segment; a dependent one has the type of the segment before it,
  // which is not known here, and keeps kB.
  SliceType Type = SliceType::kB;
  bool PicOutputFlag = true;
  uint32_t SlicePicOrderCntLsb = 0;  // 0 for IDR pictures
};

class SliceHeaderReader {
 public:
  // Takes a VPS, SPS or PPS NAL unit; other units and sets that do not parse are ignored.
  // True when it took a set.
  bool Learn(std::span<const uint8_t> nalu);
  // The header up to slice_pic_order_cnt_lsb. Fails when the sets it names are unknown.
  support::Result<SliceHeader> Parse(std::span<const uint8_t> slice) const;
  // Whether the beginning of a slice segment holds its whole header, up to byte_alignment():
  // a decoder can then place the segment and conceal what is missing of its data.
  bool HoldsSliceHeader(std::span<const uint8_t> begin) const;
  // The SPS of the PPS a slice names, when both are known.
  const Sps* SpsOf(uint32_t ppsId) const;

 private:
  support::Result<SliceHeader> parse(std::span<const uint8_t> slice, bool toEnd) const;

  std::map<uint32_t, Sps> sps_;
  std::map<uint32_t, Pps> pps_;
};

}  // namespace h265
