// Decoding times for H.265 access units that carry only a presentation time.
//
// Access units come in decoding order, one call each, and the answer is given at once. The SPS
// bounds reordering: sps_max_num_reorder_pics (N) is the most pictures that precede any picture
// in decoding order and follow it in output order (7.4.3.2.1). So the picture decoded i-th is
// shown no earlier than (i - N)-th, and the (i - N)-th smallest presentation time seen so far is
// already final: it is the decoding time of picture i. The first N pictures, before any such
// time is known, are timed back from the smallest presentation time by one frame each (the VUI
// frame duration, or 1 ms without one).
//
// What it guarantees for every time it returns: never above the PTS, strictly rising, and equal
// to the PTS when the stream does not reorder. A picture it cannot time so (a leading picture
// of the IRAP picture decoding started at that is shown too early, or a stream reordering more
// than its SPS says) is refused, and the stream's reordering bound is raised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/h265/poc.h"
#include "media/h265/slice.h"
#include "support/error.h"

namespace h265 {

class DtsExtractor {
 public:
  // PTS values beyond this are refused before any arithmetic, so none of it can overflow.
  static constexpr int64_t kMaxAbsPts = int64_t{1} << 62;

  // au: the NAL units of one access unit without start codes; pts in 90 kHz ticks.
  support::Result<int64_t> Extract(std::span<const std::span<const uint8_t>> au, int64_t pts);
  support::Result<int64_t> Extract(std::span<const std::vector<uint8_t>> au, int64_t pts);
  // PicOrderCntVal of the picture of the last access unit that Extract timed.
  int64_t LastPoc() const { return lastPoc_; }

 private:
  support::Result<int64_t> time(int64_t pts);

  SliceHeaderReader sets_;
  PocCounter poc_;
  int64_t lastPoc_ = 0;
  uint32_t reorder_ = 0;  // N
  int64_t step_ = 90;     // one frame, for the first N pictures
  // The presentation times not yet given out as decoding times, ascending; at most N + 1.
  std::vector<int64_t> pending_;
  std::optional<int64_t> prevDts_;
};

}  // namespace h265
