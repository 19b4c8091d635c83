// Decoding times for H.264 access units that carry only a presentation time.
//
// The extractor sees access units in decoding order, one call each, and must answer at once:
// there is no look-ahead. It compares the picture order count (8.2.1) of each slice with the
// count the picture would have if the stream had no reordering. A picture that runs ahead
// shows how many pictures will be sent late; the decoding time is then held back by that many
// pictures and catches up again by sharing the gap up to the presentation time.
//
// What it guarantees for every time it returns: it never exceeds the PTS, it rises strictly
// from one access unit to the next, and it equals the PTS when the stream has no reordering
// (pic_order_cnt_type 2, or counts that follow decoding order).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/h264/sps.h"
#include "support/error.h"

namespace h264 {

class DtsExtractor {
 public:
  DtsExtractor() = default;

  // au: the NAL units of one access unit without start codes; pts in 90 kHz ticks.
  support::Result<int64_t> Extract(std::span<const std::span<const uint8_t>> au, int64_t pts);

 private:
  support::Result<int64_t> extractUnchecked(std::span<const std::span<const uint8_t>> au, int64_t pts);

  std::vector<uint8_t> spsBytes_;
  std::optional<Sps> sps_;
  std::optional<int64_t> prevDts_;
  uint32_t expectedPoc_ = 0;  // in units of pocIncrement_ steps of pic_order_cnt_lsb
  int reorderedFrames_ = 0;
  int pauseDts_ = 0;
  int pocIncrement_ = 2;
};

// pic_order_cnt_lsb of a slice NAL unit (7.3.3) under sps, which must have type 0.
support::Result<uint32_t> SlicePicOrderCntLsb(std::span<const uint8_t> slice, const Sps& sps);

}  // namespace h264
