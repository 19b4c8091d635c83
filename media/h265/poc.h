// Picture order counts (ITU-T H.265 8.3.1): PicOrderCntVal of each picture from the
// slice_pic_order_cnt_lsb of its first slice segment and the pictures before it.
#pragma once

#include <cstdint>
#include <optional>

#include "media/h265/parameter_sets.h"
#include "media/h265/slice.h"

namespace h265 {

class PocCounter {
 public:
  // A picture in decoding order: its first slice segment's header, under sps, and the
  // TemporalId of its NAL units. The first picture, and the first after an end of sequence,
  // start the count afresh when they are IRAP pictures (NoRaslOutputFlag, 8.1.3).
  int64_t Next(const SliceHeader& first, const Sps& sps, uint8_t temporalId);
  // An end of sequence NAL unit: the next IRAP picture starts a new coded video sequence.
  void EndOfSequence() { prevTid0Poc_.reset(); }

 private:
  std::optional<int64_t> prevTid0Poc_;  // of prevTid0Pic
};

}  // namespace h265
