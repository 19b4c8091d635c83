// Decoding times for H.264 access units that carry only a presentation time.
//
// The extractor sees access units in decoding order, one call each, and must answer at once:
// there is no look-ahead. It compares the picture order count (8.2.1) of each slice with the
// count the picture would have if the stream had no reordering. A picture that runs ahead
// shows how many pictures will be sent late; the decoding time is then held back by that many
// pictures and catches up again by sharing the gap up to the presentation time.
//
// Interlaced streams count the picture of a frame by its earlier field: a frame picture (MBAFF
// or not) by the smaller of TopFieldOrderCnt and BottomFieldOrderCnt (8.2.1.1), a field pair
// in one access unit by the smaller count of its two fields. A second field sent as an access
// unit of its own is decoded right after its first field: one tick later, or at the same time
// when both fields carry the same PTS; the frames' timing does not see it.
//
// What it guarantees for every time it returns: it never exceeds the PTS, it rises strictly
// from one frame to the next, and it equals the PTS when the stream has no reordering
// (pic_order_cnt_type 2, or counts that follow decoding order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/h264/sps.h"
#include "support/error.h"

namespace h264 {

class DtsExtractor {
 public:
  // PTS values beyond this are refused before any arithmetic, so none of it can overflow.
  static constexpr int64_t kMaxAbsPts = int64_t{1} << 62;

  DtsExtractor() = default;

  // au: the NAL units of one access unit without start codes; pts in 90 kHz ticks.
  support::Result<int64_t> Extract(std::span<const std::span<const uint8_t>> au, int64_t pts);

 private:
  support::Result<int64_t> extractUnchecked(std::span<const std::span<const uint8_t>> au,
                                            int64_t pts);

  struct Field {
    uint32_t FrameNum;
    bool Bottom;
  };

  std::vector<uint8_t> spsBytes_;
  std::optional<Sps> sps_;
  // bottom_field_pic_order_in_frame_present_flag of each PPS seen (7.3.2.2).
  std::array<bool, 256> bottomPocPresent_{};
  std::optional<int64_t> prevDts_;   // the last one returned
  std::optional<int64_t> frameDts_;  // of the last frame or first field: what timing builds on
  int64_t prevPts_ = 0;              // of that frame or first field
  // The last picture when it was a field that may still get its second field.
  std::optional<Field> firstField_;
  bool secondField_ = false;  // the access unit being extracted is such a second field
  uint32_t idrPoc_ = 0;       // frame count of the last IDR picture: counts are taken from it
  bool leadingOpen_ = false;  // started at a recovery point; its leading pictures may follow
  uint32_t expectedPoc_ = 0;  // in units of pocIncrement_ steps of pic_order_cnt_lsb
  int reorderedFrames_ = 0;
  int pauseDts_ = 0;
  int pocIncrement_ = 2;
  std::vector<std::span<const uint8_t>> slices_;  // of the access unit being extracted
};

// Refusal of a leading picture of the recovery point the extractor started at (an open GOP
// cut before its first picture in decoding order): it refers to pictures that were never given.
const support::Error& ErrLeadingPicture();

// pic_order_cnt_lsb of a slice NAL unit (7.3.3) under sps, which must have type 0.
support::Result<uint32_t> SlicePicOrderCntLsb(std::span<const uint8_t> slice, const Sps& sps);

// The start of a slice header (7.3.3) up to delta_pic_order_cnt_bottom.
struct SliceHeaderStart {
  uint32_t SliceType = 0;
  uint32_t PicParameterSetId = 0;
  uint32_t FrameNum = 0;
  bool FieldPicFlag = false;
  bool BottomFieldFlag = false;
  uint32_t PicOrderCntLsb = 0;  // with pic_order_cnt_type 0
  int32_t DeltaPicOrderCntBottom =
      0;  // when the PPS has bottom_field_pic_order_in_frame_present_flag
};

// bottomPocPresent tells, per pic_parameter_set_id, whether delta_pic_order_cnt_bottom is sent.
support::Result<SliceHeaderStart> ParseSliceHeaderStart(
    std::span<const uint8_t> slice, const Sps& sps, const std::array<bool, 256>& bottomPocPresent);

}  // namespace h264
