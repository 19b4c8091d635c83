#include "media/h264/dts_extractor.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/h264/bit_writer_testing.h"

namespace h264 {
namespace {

using Nalu = std::vector<uint8_t>;

constexpr int64_t kFrame = 3600;  // 25 frames per second at 90 kHz
constexpr int kLsbBits = 8;       // log2_max_pic_order_cnt_lsb_minus4 = 4

// An SPS of 320x240 with the given POC type and 4-bit frame_num; Main profile unless told,
// with a VUI that gives max_num_reorder_frames when reorder is set.
enum class Scan { kProgressive, kMbaff, kFields };

Nalu MakeSps(uint32_t pocType, std::optional<uint32_t> reorder = std::nullopt, uint8_t profile = 77,
             Scan scan = Scan::kProgressive) {
  test::BitWriter w;
  w.Bits(profile, 8).Bits(0, 8).Bits(30, 8).UE(0);
  w.UE(0).UE(pocType);
  if (pocType == 0) w.UE(kLsbBits - 4);
  if (pocType == 1) w.Flag(false).SE(0).SE(0).UE(1).SE(2);
  w.UE(4).Flag(false).UE(19).UE(14);
  w.Flag(scan == Scan::kProgressive);                            // frame_mbs_only_flag
  if (scan != Scan::kProgressive) w.Flag(scan == Scan::kMbaff);  // mb_adaptive_frame_field_flag
  w.Flag(true).Flag(false);     // direct_8x8_inference, no cropping
  w.Flag(reorder.has_value());  // vui_parameters_present_flag
  if (reorder) {
    w.Bits(0, 8);  // no aspect, overscan, signal, chroma, timing, HRD, pic_struct
    w.Flag(true).Flag(true).UE(0).UE(0);  // bitstream_restriction_flag, mv over boundaries, denoms
    w.UE(16).UE(16).UE(*reorder).UE(
        4);  // mv lengths, max_num_reorder_frames, max_dec_frame_buffering
  }
  w.Trailing();
  return w.Nalu(0x67);
}

// A slice header up to pic_order_cnt_lsb (7.3.3), then some slice data bits.
Nalu MakeSlice(bool idr, uint32_t pocLsb) {
  test::BitWriter w;
  w.UE(0).UE(idr ? 7 : 5).UE(0).Bits(0, 4);  // first_mb, slice_type, pps id, frame_num
  if (idr) w.UE(0);                          // idr_pic_id
  w.Bits(pocLsb, kLsbBits).Bits(0x5A, 8).Trailing();
  return w.Nalu(idr ? 0x65 : 0x41);
}

// A PPS up to bottom_field_pic_order_in_frame_present_flag (7.3.2.2); the rest is not read.
Nalu MakePps(bool bottomPoc) {
  test::BitWriter w;
  w.UE(0).UE(0).Flag(false).Flag(bottomPoc).UE(0).Trailing();
  return w.Nalu(0x68);
}

// A slice header of an interlaced stream: a frame picture when bottom is unset (with
// delta_pic_order_cnt_bottom when delta is set), else a field of that parity.
Nalu MakeInterlacedSlice(bool idr, uint32_t frameNum, std::optional<bool> bottom, uint32_t pocLsb,
                         std::optional<int32_t> delta) {
  test::BitWriter w;
  w.UE(0).UE(idr ? 7 : 5).UE(0).Bits(frameNum, 4);
  w.Flag(bottom.has_value());  // field_pic_flag
  if (bottom) w.Flag(*bottom);
  if (idr) w.UE(0);
  w.Bits(pocLsb, kLsbBits);
  if (delta) w.SE(*delta);
  w.Bits(0x5A, 8).Trailing();
  return w.Nalu(idr ? 0x65 : 0x41);
}

struct Frame {
  bool Idr;
  uint32_t Poc;  // pic_order_cnt_lsb
  int64_t Pts;   // in frames
};

// Feeds frames in decoding order, the SPS in front of every IDR; returns the DTS in frames
// (exact multiples are not required, so they are returned in ticks).
std::vector<int64_t> Feed(DtsExtractor& x, const std::vector<Frame>& frames, const Nalu& sps) {
  std::vector<int64_t> out;
  for (const Frame& f : frames) {
    Nalu slice = MakeSlice(f.Idr, f.Poc);
    std::vector<std::span<const uint8_t>> au;
    if (f.Idr) au.push_back(sps);
    au.push_back(slice);
    auto dts = x.Extract(au, f.Pts * kFrame);
    EXPECT_TRUE(dts) << "frame pts " << f.Pts << ": " << dts.error().Text();
    out.push_back(dts ? *dts : 0);
  }
  return out;
}

// Decoding-order frame lists of typical GOPs, 2 POC units per frame.
std::vector<Frame> Gop(const std::vector<int>& order, int64_t start, uint32_t pocStep = 2) {
  std::vector<Frame> frames;
  for (size_t i = 0; i < order.size(); ++i) {
    frames.push_back(
        {i == 0, static_cast<uint32_t>(order[i]) * pocStep % (1u << kLsbBits), start + order[i]});
  }
  return frames;
}

std::vector<Frame> Concat(std::vector<Frame> a, const std::vector<Frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DtsExtractorTest, WithoutReorderingDtsIsPts) {
  struct Case {
    const char* Name;
    Nalu Sps;
    std::vector<Frame> Frames;
  };
  std::vector<int> inOrder;
  for (int i = 0; i < 140; ++i) inOrder.push_back(i);  // lsb wraps at 256 POC units
  const std::vector<Case> cases = {
      {"POC type 0, in order, lsb wraps", MakeSps(0), Concat(Gop(inOrder, 0), Gop({0, 1, 2}, 140))},
      {"POC type 2", MakeSps(2), Concat(Gop({0, 1, 2, 3}, 0), Gop({0, 1, 2}, 4))},
      {"one POC unit per frame", MakeSps(0), Gop({0, 1, 2, 3, 4}, 10, 1)},
      // Counts stepping by four per frame would read as reordering; the SPS rules it out.
      {"four units per frame, no reordering declared", MakeSps(0, 0), Gop(inOrder, 0, 4)},
      {"four units per frame, Baseline", MakeSps(0, std::nullopt, 66), Gop(inOrder, 0, 4)},
  };
  for (const Case& c : cases) {
    DtsExtractor x;
    std::vector<int64_t> dts = Feed(x, c.Frames, c.Sps);
    for (size_t i = 0; i < dts.size(); ++i)
      EXPECT_EQ(dts[i], c.Frames[i].Pts * kFrame) << c.Name << " frame " << i;
  }
}

TEST(DtsExtractorTest, ReorderingKeepsDtsBehindAndRising) {
  struct Case {
    const char* Name;
    std::vector<Frame> Frames;
  };
  // Output positions in decoding order: P then two B (as x264 -bf 2 -b-pyramid none), the
  // pyramid form with the middle B as reference, three B, and a stream that starts with two
  // B pictures sent right after the IDR.
  const std::vector<int> plain = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};
  const std::vector<int> pyramid = {0, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10};
  const std::vector<int> threeB = {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11};
  const std::vector<Case> cases = {
      {"two B", Concat(Gop(plain, 0), Gop(plain, 13))},
      {"pyramid", Concat(Gop(pyramid, 0), Gop(pyramid, 13))},
      {"three B", Concat(Gop(threeB, 0), Gop(threeB, 13))},
      {"one POC unit per frame", Gop(plain, 0, 1)},
  };
  for (const Case& c : cases) {
    DtsExtractor x;
    std::vector<int64_t> dts = Feed(x, c.Frames, MakeSps(0, 2));
    bool behind = false;
    for (size_t i = 0; i < dts.size(); ++i) {
      const int64_t pts = c.Frames[i].Pts * kFrame;
      EXPECT_LE(dts[i], pts) << c.Name << " frame " << i;
      if (i > 0) {
        EXPECT_GT(dts[i], dts[i - 1]) << c.Name << " frame " << i;
      }
      behind = behind || dts[i] < pts;
    }
    EXPECT_TRUE(behind) << c.Name;
    // Once settled, the P picture of a group is decoded one group behind its display.
    EXPECT_LT(dts[7], c.Frames[7].Pts * kFrame) << c.Name;
  }
}

TEST(DtsExtractorTest, DelayStaysBounded) {
  DtsExtractor x;
  const std::vector<int> plain = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};
  std::vector<int64_t> dts = Feed(x, Gop(plain, 0), MakeSps(0));
  // From the second group on, the n-th picture in decoding order is decoded within a frame
  // after slot n - 2: the delay stays bounded instead of drifting.
  for (size_t i = 4; i < dts.size(); ++i) {
    const int64_t slot = (static_cast<int64_t>(i) - 2) * kFrame;
    EXPECT_GE(dts[i], slot) << i;
    EXPECT_LT(dts[i], slot + kFrame) << i;
  }
}

TEST(DtsExtractorTest, Refusals) {
  const Nalu sps0 = MakeSps(0);
  const Nalu idr = MakeSlice(true, 0);
  const Nalu sei = {0x06, 0x05, 0x01, 0x00, 0x80};
  struct Step {
    std::vector<Nalu> Au;
    int64_t Pts;
  };
  struct Case {
    const char* Name;
    std::vector<Step> Steps;  // all but the last must succeed
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"no SPS yet", {{{idr}, 0}}, "SPS not received yet"},
      {"non-IDR without SPS", {{{MakeSlice(false, 2)}, 0}}, "SPS not received yet"},
      {"broken SPS", {{{{0x67, 0x64}, idr}, 0}}, "invalid SPS: SPS is truncated"},
      {"POC type 1", {{{MakeSps(1), idr}, 0}}, "pic_order_cnt_type = 1 is not supported yet"},
      {"no slice", {{{sps0, sei}, 0}}, "access unit doesn't contain an IDR or non-IDR NALU"},
      {"17 pictures ahead",
       {{{sps0, idr}, 0}, {{MakeSlice(false, 36)}, 18 * kFrame}},
       "too many reordered frames (17)"},
      {"held DTS passes the PTS",
       {{{sps0, idr}, 0}, {{MakeSlice(false, 6)}, 50}},
       "DTS is greater than PTS"},
      {"repeated PTS",
       {{{sps0, idr}, 0}, {{MakeSlice(false, 2)}, kFrame}, {{MakeSlice(false, 4)}, kFrame}},
       "DTS is not monotonically increasing, was 3600, now is 3600"},
      {"PTS going back",
       {{{sps0, idr}, 7200}, {{MakeSlice(false, 2)}, kFrame}},
       "DTS is not monotonically increasing, was 7200, now is 3600"},
      // Beyond +-2^62 the time arithmetic could overflow: refused before any of it.
      {"PTS too large",
       {{{sps0, idr}, (int64_t{1} << 62) + 1}},
       "PTS is out of range: 4611686018427387905"},
      {"PTS too small", {{{sps0, idr}, INT64_MIN}}, "PTS is out of range: -9223372036854775808"},
  };
  for (const Case& c : cases) {
    DtsExtractor x;
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      std::vector<std::span<const uint8_t>> au(c.Steps[i].Au.begin(), c.Steps[i].Au.end());
      auto dts = x.Extract(au, c.Steps[i].Pts);
      if (i + 1 < c.Steps.size()) {
        ASSERT_TRUE(dts) << c.Name << " step " << i << ": " << dts.error().Text();
      } else {
        ASSERT_FALSE(dts) << c.Name;
        EXPECT_EQ(dts.error().Text(), c.Error) << c.Name;
      }
    }
  }
}

TEST(DtsExtractorTest, UsableAfterRefusal) {
  DtsExtractor x;
  const Nalu sps = MakeSps(0);
  const Nalu idr = MakeSlice(true, 0);
  std::vector<std::span<const uint8_t>> bare = {idr};
  EXPECT_FALSE(x.Extract(bare, 0));
  std::vector<std::span<const uint8_t>> full = {sps, idr};
  auto dts = x.Extract(full, 1000);
  ASSERT_TRUE(dts) << dts.error().Text();
  EXPECT_EQ(*dts, 1000);
}

TEST(DtsExtractorTest, TruncatedSliceHeader) {
  DtsExtractor x;
  const Nalu sps = MakeSps(0);
  const Nalu idr = MakeSlice(true, 0);
  std::vector<std::span<const uint8_t>> first = {sps, idr};
  ASSERT_TRUE(x.Extract(first, 0));
  const Nalu cut = {0x41, 0x9A};
  std::vector<std::span<const uint8_t>> au = {cut};
  auto dts = x.Extract(au, kFrame);
  ASSERT_FALSE(dts);
  EXPECT_EQ(dts.error().Text(), "slice header is truncated");
}

// Interlaced streams are counted by frames: the same decoding order gives the same DTS whether
// the frames are progressive, MBAFF frame pictures (top or bottom field first) or field pairs
// in one access unit.
TEST(DtsExtractorTest, InterlacedFramesFollowTheProgressiveOrder) {
  const std::vector<int> plain = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};
  const std::vector<int> pyramid = {0, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10};
  for (const std::vector<int>& order : {plain, pyramid}) {
    const std::vector<Frame> frames = Concat(Gop(order, 0), Gop(order, 13));
    DtsExtractor progressive;
    const std::vector<int64_t> want = Feed(progressive, frames, MakeSps(0, 2));

    struct Case {
      const char* Name;
      h264::Scan Scan;
      bool BottomFirst;
      bool FieldPairs;  // two field slices per access unit instead of one frame slice
    };
    for (const Case& c : {Case{"MBAFF top first", Scan::kMbaff, false, false},
                          Case{"MBAFF bottom first", Scan::kMbaff, true, false},
                          Case{"field pair top first", Scan::kFields, false, true},
                          Case{"field pair bottom first", Scan::kFields, true, true}}) {
      const Nalu sps = MakeSps(0, 2, 77, c.Scan);
      const Nalu pps = MakePps(!c.FieldPairs);
      DtsExtractor x;
      uint32_t frameNum = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (f.Idr) frameNum = 0;
        // The field shown first counts 2n, the other 2n + 1.
        const uint32_t first = f.Poc;
        const uint32_t second = (f.Poc + 1) % (1u << kLsbBits);
        std::vector<Nalu> nalus;
        if (f.Idr) nalus = {sps, pps};
        if (!c.FieldPairs) {
          const uint32_t top = c.BottomFirst ? second : first;
          nalus.push_back(
              MakeInterlacedSlice(f.Idr, frameNum, std::nullopt, top, c.BottomFirst ? -1 : 1));
        } else {
          nalus.push_back(MakeInterlacedSlice(f.Idr, frameNum, c.BottomFirst, first, std::nullopt));
          nalus.push_back(
              MakeInterlacedSlice(false, frameNum, !c.BottomFirst, second, std::nullopt));
        }
        frameNum = (frameNum + 1) % 16;
        std::vector<std::span<const uint8_t>> au(nalus.begin(), nalus.end());
        auto dts = x.Extract(au, f.Pts * kFrame);
        ASSERT_TRUE(dts) << c.Name << " frame " << i << ": " << dts.error().Text();
        EXPECT_EQ(*dts, want[i]) << c.Name << " frame " << i;
      }
    }
  }
}

// Fields sent as access units of their own: the first field of each pair is timed as its
// frame, the second follows it (with the same PTS or half a frame later).
TEST(DtsExtractorTest, FieldsInAccessUnitsOfTheirOwn) {
  const std::vector<int> plain = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};
  const std::vector<Frame> frames = Concat(Gop(plain, 0), Gop(plain, 13));
  DtsExtractor progressive;
  const std::vector<int64_t> want = Feed(progressive, frames, MakeSps(0, 2));
  for (const int64_t secondOffset : {int64_t{0}, kFrame / 2}) {
    const Nalu sps = MakeSps(0, 2, 77, Scan::kFields);
    const Nalu pps = MakePps(false);
    DtsExtractor x;
    uint32_t frameNum = 0;
    int64_t lastFirstDts = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      if (f.Idr) frameNum = 0;
      const int64_t pts = f.Pts * kFrame;
      const Nalu top = MakeInterlacedSlice(f.Idr, frameNum, false, f.Poc, std::nullopt);
      // The second field of an IDR picture is not an IDR picture itself.
      const Nalu bottom =
          MakeInterlacedSlice(false, frameNum, true, (f.Poc + 1) % 256, std::nullopt);
      frameNum = (frameNum + 1) % 16;
      std::vector<std::span<const uint8_t>> first = {top};
      if (f.Idr) first = {sps, pps, top};
      auto d1 = x.Extract(first, pts);
      ASSERT_TRUE(d1) << "frame " << i << ": " << d1.error().Text();
      EXPECT_EQ(*d1, want[i]) << "frame " << i;
      EXPECT_GT(*d1, lastFirstDts);
      std::vector<std::span<const uint8_t>> second = {bottom};
      auto d2 = x.Extract(second, pts + secondOffset);
      ASSERT_TRUE(d2) << "second field " << i << ": " << d2.error().Text();
      EXPECT_EQ(*d2, *d1 + (secondOffset > 0 ? 1 : 0)) << "second field " << i;
      lastFirstDts = *d2;
    }
  }
}

// A field whose partner never comes counts as a frame; a repeated field of the same parity is
// not a second field and must not share a DTS.
TEST(DtsExtractorTest, UnpairedFields) {
  const Nalu sps = MakeSps(0, 2, 77, Scan::kFields);
  const Nalu pps = MakePps(false);
  const Nalu idrTop = MakeInterlacedSlice(true, 0, false, 0, std::nullopt);
  const Nalu pTop = MakeInterlacedSlice(false, 1, false, 2, std::nullopt);
  const Nalu pTopAgain = MakeInterlacedSlice(false, 1, false, 2, std::nullopt);
  DtsExtractor x;
  std::vector<std::span<const uint8_t>> a = {sps, pps, idrTop};
  ASSERT_TRUE(x.Extract(a, 0));
  std::vector<std::span<const uint8_t>> b = {pTop};
  auto d = x.Extract(b, kFrame);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, kFrame);
  std::vector<std::span<const uint8_t>> c = {pTopAgain};
  auto again = x.Extract(c, kFrame);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "DTS is not monotonically increasing, was 3600, now is 3600");
}

}  // namespace
}  // namespace h264
