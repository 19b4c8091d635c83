/*
 * Tests ParseSps in two ways: on SPS units from a real encoder, compared with known values, and on
 * units assembled field by field with test::BitWriter. The built ones reach syntax such as scaling
 * lists, POC type 1 and invalid values. HighHeader and Tail supply the parts before and after the
 * scaling matrix, so they must be written in that order with the matrix flag between them. Since a
 * field misread early moves all later ones, checks on the picture size also show that the reader
 * kept its place.
 */
#include "media/h264/sps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/h264/bit_writer_testing.h"

namespace h264 {
namespace {

// Takes two digits per byte with no separators. An odd last digit is dropped, and std::stoul
// throws if a pair does not start with a hex digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// SPS NAL units written by libx264 through the ffmpeg command line
// (ffmpeg -f lavfi -i testsrc=size=WxH:rate=25 -c:v libx264 -profile:v P -pix_fmt F -f h264),
// with the values ffmpeg's trace_headers filter reads from them.
struct RealSps {
  const char* Name;
  const char* Hex;
  uint8_t Profile;
  uint8_t Level;
  uint32_t ChromaFormat;
  // Bits above 8, so 10-bit video has 2.
  uint32_t BitDepthLumaMinus8;
  uint32_t PocType;
  bool FrameMbsOnly;
  // Width and Height are the size after cropping, as returned by the methods of Sps.
  uint32_t Width;
  uint32_t Height;
  uint32_t MaxNumReorderFrames;
  double FrameRate;
};

// Position matters here: VuiDetails uses the last entry and RefusesBadInput cuts the first one
// short. Add new entries between them.
const std::vector<RealSps> kRealSps = {
    {"baseline", "6742c00dd90141fb011000000300100000030320f142a480", 66, 13, 1, 0, 2, true, 320,
     240, 0, 25},
    {"main", "674d400deca0a0fd80880000030008000003019078a14cb0", 77, 13, 1, 0, 0, true, 320, 240, 2,
     25},
    {"high 1080p cropped", "67640028acd940780227e5c044000003000400000300c83c60c658", 100, 40, 1, 0,
     0, true, 1920, 1080, 2, 25},
    {"high odd size", "6764000dacd94150878888c044000003000400000300c83c50a658", 100, 13, 1, 0, 0,
     true, 322, 242, 2, 25},
    {"high no b-frames", "6764000dacb20283f60220000003002000000641e28549", 100, 13, 1, 0, 2, true,
     320, 240, 0, 25},
    {"high 10", "676e000da6cd94141fb011000003000100000300320f142996", 110, 13, 1, 2, 0, true, 320,
     240, 2, 25},
    {"high 4:2:2", "677a000dbcd94141fb011000000300100000030320f1429960", 122, 13, 2, 0, 0, true,
     320, 240, 2, 25},
    {"high 4:4:4", "67f4000d919b28283f6022000003000200000300641e28532c", 244, 13, 3, 0, 0, true,
     320, 240, 2, 25},
    {"interlaced", "67640015acd941410fcb808800000300080000030190f8a14cb0", 100, 21, 1, 0, 0, false,
     320, 240, 2, 25},
    {"hrd and colour",
     "6764001eacd940a02ff9701b5010101a50000003001000000303c606000f424001e84a6c30078b16cb", 100, 30,
     1, 0, 0, true, 640, 360, 2, 30},
};

TEST(SpsTest, RealEncoderOutput) {
  for (const RealSps& c : kRealSps) {
    SCOPED_TRACE(c.Name);
    auto sps = ParseSps(FromHex(c.Hex));
    // Stops the test on a parse error, since the lines below dereference the result.
    ASSERT_TRUE(sps) << sps.error().Text();
    EXPECT_EQ(sps->ProfileIdc, c.Profile);
    EXPECT_EQ(sps->LevelIdc, c.Level);
    EXPECT_EQ(sps->ChromaFormatIdc, c.ChromaFormat);
    EXPECT_EQ(sps->BitDepthLumaMinus8, c.BitDepthLumaMinus8);
    EXPECT_EQ(sps->PicOrderCntType, c.PocType);
    EXPECT_EQ(sps->FrameMbsOnlyFlag, c.FrameMbsOnly);
    EXPECT_EQ(sps->Width(), c.Width);
    EXPECT_EQ(sps->Height(), c.Height);
    // The VUI must be present before its fields are read; the same holds for the frame rate below.
    ASSERT_TRUE(sps->Vui);
    EXPECT_TRUE(sps->Vui->BitstreamRestrictionFlag);
    EXPECT_EQ(sps->Vui->MaxNumReorderFrames, c.MaxNumReorderFrames);
    ASSERT_TRUE(sps->FrameRate());
    EXPECT_DOUBLE_EQ(*sps->FrameRate(), c.FrameRate);
  }
}

// Looks deeper into the last sample, the one that carries HRD and colour data.
TEST(SpsTest, VuiDetails) {
  auto sps = ParseSps(FromHex(kRealSps.back().Hex));
  ASSERT_TRUE(sps) << sps.error().Text();
  const VuiParameters& v = *sps->Vui;
  EXPECT_TRUE(v.OverscanInfoPresentFlag);
  EXPECT_EQ(v.ColourPrimaries, 1);
  EXPECT_EQ(v.TransferCharacteristics, 1);
  EXPECT_EQ(v.MatrixCoefficients, 1);
  EXPECT_EQ(v.ChromaSampleLocTypeTopField, 1u);
  ASSERT_TRUE(v.NalHrd);
  // Only the NAL block was sent, so the VCL one must stay empty rather than hold zeros.
  EXPECT_FALSE(v.VclHrd);
  EXPECT_EQ(v.NalHrd->CpbSizeScale, 3);
  // Stored minus one and in units of at least 64 bit/s: 15625 * 64 is 1000000 bit/s when
  // BitRateScale is 0.
  EXPECT_EQ(v.NalHrd->BitRateValueMinus1[0], 15624u);
  // Also stored minus one: the delay field is 20 bits long.
  EXPECT_EQ(v.NalHrd->InitialCpbRemovalDelayLengthMinus1, 19);
  EXPECT_EQ(v.NalHrd->DpbOutputDelayLengthMinus1, 6);
  EXPECT_EQ(v.Log2MaxMvLengthHorizontal, 10u);
  EXPECT_EQ(v.MaxDecFrameBuffering, 4u);
}

// The fields of a High profile SPS up to the scaling matrix flag.
test::BitWriter HighHeader(uint32_t chromaFormat) {
  test::BitWriter w;
  // Profile 100, no constraint flags, level 31 and SPS id 0. Profile 100 is one for which ParseSps
  // expects the chroma fields that follow.
  w.Bits(100, 8).Bits(0, 8).Bits(31, 8).UE(0);
  w.UE(chromaFormat);
  // separate_colour_plane_flag is in the stream only for 4:4:4; writing it for other formats would
  // shift the rest.
  if (chromaFormat == 3) w.Flag(false);
  // Both bit depths are 8 and transform bypass is off. The next bit, written by the caller, is the
  // scaling matrix flag.
  w.UE(0).UE(0).Flag(false);
  return w;
}

// From log2_max_frame_num_minus4 to the end, with POC type 0 and no VUI.
void Tail(test::BitWriter& w, uint32_t widthMbsMinus1 = 19, uint32_t heightMapMinus1 = 14) {
  w.UE(0).UE(0).UE(2);  // frame num, POC type 0, lsb bits
  w.UE(4).Flag(false);  // max_num_ref_frames, gaps
  // The defaults give 20 * 16 = 320 by 15 * 16 = 240 samples, as the picture is frame-only and not
  // cropped.
  w.UE(widthMbsMinus1).UE(heightMapMinus1);
  w.Flag(true).Flag(true).Flag(false).Flag(false);  // frame_mbs_only, direct_8x8, crop, vui
  w.Trailing();
}

TEST(SpsTest, ScalingLists) {
  test::BitWriter w = HighHeader(1);
  w.Flag(true);  // seq_scaling_matrix_present_flag
  w.Flag(true);  // list 0 (4x4) present: a flat list of 16
  w.SE(8);       // 8 + 8 = 16, then delta 0 keeps it
  for (int j = 1; j < 16; ++j) w.SE(0);
  // This single delta is the whole list: 8 - 8 = 0 ends it, and the next bit is already the flag
  // of list 2.
  w.Flag(true).SE(-8);  // list 1: nextScale 0 at j = 0 -> default matrix
  for (int i = 2; i < 6; ++i) w.Flag(false);
  w.Flag(true);  // list 6 (8x8): 9, 10, ... rising by one, ends as 72
  // Starting from 8, the first delta gives 9 and the 64th gives 8 + 64 = 72.
  for (int j = 0; j < 64; ++j) w.SE(1);
  // List 7 is absent. It is the eighth and last flag for 4:2:0.
  w.Flag(false);
  Tail(w);
  // The low five bits of 0x67 are 7, the NAL type of an SPS.
  auto sps = ParseSps(w.Nalu(0x67));
  ASSERT_TRUE(sps) << sps.error().Text();
  EXPECT_TRUE(sps->SeqScalingMatrixPresentFlag);
  EXPECT_EQ(sps->ScalingList4x4[0][0], 16);
  EXPECT_EQ(sps->ScalingList4x4[0][15], 16);
  EXPECT_TRUE(sps->UseDefaultScalingMatrixFlag[1]);
  EXPECT_FALSE(sps->SeqScalingListPresentFlag[2]);
  EXPECT_EQ(sps->ScalingList8x8[0][0], 9);
  EXPECT_EQ(sps->ScalingList8x8[0][63], 72);
  // Comes out right only if exactly the coded deltas were consumed, including the early end of
  // list 1.
  EXPECT_EQ(sps->Width(), 320u);
}

TEST(SpsTest, FourFourFourHasTwelveLists) {
  test::BitWriter w = HighHeader(3);
  w.Flag(true);
  // Lists 0 to 10 are absent, so a parser that stopped after eight flags would misread what
  // follows.
  for (int i = 0; i < 11; ++i) w.Flag(false);
  w.Flag(true);  // list 11, the last 8x8 list of 4:4:4
  // 8 + 2 = 10, then zero deltas hold it to the end. List 11 lands at index 11 - 6 = 5 of the 8x8
  // lists.
  for (int j = 0; j < 64; ++j) w.SE(j == 0 ? 2 : 0);
  Tail(w);
  auto sps = ParseSps(w.Nalu(0x67));
  ASSERT_TRUE(sps) << sps.error().Text();
  EXPECT_TRUE(sps->SeqScalingListPresentFlag[11]);
  EXPECT_EQ(sps->ScalingList8x8[5][63], 10);
}

TEST(SpsTest, PocTypeOne) {
  test::BitWriter w;
  // Profile 77 has no chroma fields, so log2_max_frame_num_minus4 follows the SPS id directly.
  w.Bits(77, 8).Bits(0, 8).Bits(30, 8).UE(0);
  w.UE(0).UE(1);                     // frame num bits, POC type 1
  w.Flag(false).SE(-2).SE(1).UE(3);  // always-zero flag, offsets, cycle of 3
  w.SE(2).SE(-4).SE(6);
  // 11 by 9 macroblocks make 176 by 144 samples.
  w.UE(1).Flag(false).UE(10).UE(8).Flag(true).Flag(true).Flag(false).Flag(false).Trailing();
  auto sps = ParseSps(w.Nalu(0x67));
  ASSERT_TRUE(sps) << sps.error().Text();
  EXPECT_EQ(sps->PicOrderCntType, 1u);
  EXPECT_EQ(sps->OffsetForNonRefPic, -2);
  EXPECT_EQ(sps->NumRefFramesInPicOrderCntCycle, 3u);
  EXPECT_EQ(sps->OffsetForRefFrame[1], -4);
  EXPECT_EQ(sps->OffsetForRefFrame[2], 6);
  EXPECT_EQ(sps->Width(), 176u);
  EXPECT_EQ(sps->Height(), 144u);
}

// Compares the full error text, so each case must fail at the intended check and not merely fail
// somewhere.
TEST(SpsTest, RefusesBadInput) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Nalu;
    std::string Error;
  };
  // Takes the writer by value, so the tail is added to a copy.
  auto withTail = [](test::BitWriter w, uint32_t width, uint32_t height) {
    Tail(w, width, height);
    return w.Nalu(0x67);
  };
  test::BitWriter badChroma;
  // Ends at the bad field, because parsing must stop there.
  badChroma.Bits(100, 8).Bits(0, 8).Bits(31, 8).UE(0).UE(4);
  test::BitWriter badDelta = HighHeader(1);
  // Matrix flag, list 0 flag, then a delta beyond the upper limit of 127.
  badDelta.Flag(true).Flag(true).SE(200);
  test::BitWriter badPocType;
  badPocType.Bits(66, 8).Bits(0, 8).Bits(30, 8).UE(0).UE(0).UE(3).Trailing();
  test::BitWriter badSpsId;
  badSpsId.Bits(66, 8).Bits(0, 8).Bits(30, 8).UE(32).Trailing();
  test::BitWriter longCycle;
  // A cycle this long would run past OffsetForRefFrame, so it must be refused before any offset is
  // read.
  longCycle.Bits(66, 8)
      .Bits(0, 8)
      .Bits(30, 8)
      .UE(0)
      .UE(0)
      .UE(1)
      .Flag(false)
      .SE(0)
      .SE(0)
      .UE(100000)
      .Trailing();
  test::BitWriter badCrop;
  badCrop.Bits(66, 8).Bits(0, 8).Bits(30, 8).UE(0).UE(0).UE(2).UE(1).Flag(false).UE(0).UE(0);
  badCrop.Flag(true)
      .Flag(true)
      .Flag(true)
      .UE(4)
      .UE(4)
      .UE(0)
      .UE(0)
      .Flag(false)
      .Trailing();  // 16 px wide, 16 cropped
  // Cut at two lengths below, a valid unit must give the truncation error both inside the VUI and
  // before it.
  const std::vector<uint8_t> baseline = FromHex(kRealSps[0].Hex);
  const std::vector<Case> cases = {
      {"empty", {}, "SPS is empty"},
      {"not an SPS", {0x68, 0xCE, 0x38, 0x80}, "not an SPS NAL unit (type 8)"},
      {"header only", {0x67}, "SPS is truncated"},
      {"cut in the VUI", std::vector<uint8_t>(baseline.begin(), baseline.begin() + 12),
       "SPS is truncated"},
      {"cut before the VUI", std::vector<uint8_t>(baseline.begin(), baseline.begin() + 6),
       "SPS is truncated"},
      {"chroma_format_idc 4", badChroma.Trailing().Nalu(0x67), "chroma_format_idc out of range: 4"},
      {"delta_scale 200", badDelta.Trailing().Nalu(0x67),
       "delta_scale out of range in scaling list 0"},
      {"pic_order_cnt_type 3", badPocType.Nalu(0x67), "pic_order_cnt_type out of range: 3"},
      {"seq_parameter_set_id 32", badSpsId.Nalu(0x67), "seq_parameter_set_id out of range: 32"},
      {"POC cycle of 100000", longCycle.Nalu(0x67),
       "num_ref_frames_in_pic_order_cnt_cycle out of range: 100000"},
      {"width of 65536 px", withTail(HighHeader(1).Flag(false), 4096, 14),
       "pic_width_in_mbs_minus1 out of range: 4096"},
      {"cropped to nothing", badCrop.Nalu(0x67), "horizontal frame cropping out of range: 16"},
  };
  for (const Case& c : cases) {
    auto sps = ParseSps(c.Nalu);
    ASSERT_FALSE(sps) << c.Name;
    EXPECT_EQ(sps.error().Text(), c.Error) << c.Name;
  }
}

}  // namespace
}  // namespace h264
