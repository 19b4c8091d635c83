/*
 * Checks the parameter set parsers in three ways: on units from a real encoder, on SPS units built
 * field by field, and on units that are cut short or of the wrong type. The expected values of the
 * real SPS units come from ffprobe, an independent reader of the same bytes. BuildSps takes an
 * SpsFields in which a test names just the fields it changes, so a refusal can be put down to
 * those fields. Results are asserted before they are dereferenced, since a failed parse holds no
 * set.
 */
#include "media/h265/parameter_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/h265/h265_testing.h"

namespace h265 {
namespace {

using test::BuildSps;
using test::SpsFields;

using Bytes = std::vector<uint8_t>;

// SPS NAL units written by libx265 through the ffmpeg command line (ffmpeg -f lavfi -i
// testsrc=size=WxH:rate=R -pix_fmt F -c:v libx265 -f hevc), with what ffprobe reads of them.
struct RealSps {
  const char* Name;
  // The whole unit from its two header bytes on, with emulation prevention bytes (the 03 in
  // 000003) still in place.
  const char* Hex;
  uint8_t Profile;
  bool HighTier;
  // general_level_idc, 30 times the level number: 60 is level 2 and 153 is level 5.1.
  uint8_t Level;
  // chroma_format_idc: 1 is 4:2:0, 3 is 4:4:4.
  uint32_t ChromaFormat;
  uint32_t BitDepthLumaMinus8;
  uint32_t Width;
  uint32_t Height;
  uint32_t MaxNumReorderPics;
  double FrameRate;
};

const std::vector<RealSps> kRealSps = {
    {"main", "42010101600000030090000003000003003ca00a080f165959a4932bc05a020000030002000003003210",
     1, false, 60, 1, 0, 320, 240, 2, 25},
    {"main 10",
     "42010102200000030090000003000003003ca00a080f1365959a4932bc05a02000000300200000030321", 2,
     false, 60, 1, 2, 320, 240, 2, 25},
    {"high tier 1080p cropped",
     "420101216000000300900000030000030099a003c08010e596566924caf0168080000003008000000f04", 1,
     true, 153, 1, 0, 1920, 1080, 2, 30},
    {"range extensions 4:4:4",
     "4201010408000003009e0800000300003c9001610090b2cacd24995e02d010000003001000000301e080", 4,
     false, 60, 3, 0, 352, 288, 2, 30},
};

TEST(SpsTest, RealEncoderOutput) {
  for (const RealSps& c : kRealSps) {
    SCOPED_TRACE(c.Name);
    auto sps = ParseSps(test::FromHex(c.Hex));
    ASSERT_TRUE(sps) << sps.error().Text();
    EXPECT_EQ(sps->Ptl.GeneralProfileIdc, c.Profile);
    EXPECT_EQ(sps->Ptl.GeneralTierFlag, c.HighTier);
    EXPECT_EQ(sps->Ptl.GeneralLevelIdc, c.Level);
    EXPECT_EQ(sps->ChromaFormatIdc, c.ChromaFormat);
    EXPECT_EQ(sps->BitDepthLumaMinus8, c.BitDepthLumaMinus8);
    EXPECT_EQ(sps->Width(), c.Width);
    EXPECT_EQ(sps->Height(), c.Height);
    EXPECT_EQ(sps->MaxNumReorderPics(), c.MaxNumReorderPics);
    ASSERT_TRUE(sps->FrameRate());
    EXPECT_DOUBLE_EQ(*sps->FrameRate(), c.FrameRate);
  }
}

TEST(SpsTest, TruncatedRealSpsIsRefused) {
  for (const RealSps& c : kRealSps) {
    SCOPED_TRACE(c.Name);
    // Adding 12 to n instead of taking it from size() keeps the unsigned arithmetic from wrapping
    // on a short unit. The first SPS has 42 bytes, so its prefixes of 0 to 29 bytes are tried.
    const Bytes whole = test::FromHex(c.Hex);
    // Up to the VUI timing everything is read: no shorter prefix may pass.
    for (size_t n = 0; n + 12 < whole.size(); ++n) {
      EXPECT_FALSE(ParseSps(std::span(whole).first(n))) << n << " bytes";
    }
  }
}

TEST(PpsTest, RealEncoderOutput) {
  auto pps = ParsePps(test::FromHex("4401c172b46240"));
  ASSERT_TRUE(pps) << pps.error().Text();
  EXPECT_EQ(pps->PpsPicParameterSetId, 0u);
  EXPECT_TRUE(pps->EntropyCodingSyncEnabledFlag);  // x265 encodes wavefronts by default
  EXPECT_TRUE(pps->SliceHeaderKnown);
  auto vps = ParseVps(test::FromHex("40010c01ffff216000000300900000030000030099959809"));
  ASSERT_TRUE(vps) << vps.error().Text();
  EXPECT_TRUE(vps->Ptl.GeneralTierFlag);
  EXPECT_EQ(vps->Ptl.GeneralLevelIdc, 153);
}

TEST(SpsTest, StatedFields) {
  auto sps =
      ParseSps(BuildSps({.ConfWinRight = 4, .NumStRps = 2, .PredictSecondRps = true, .Vui = true}));
  ASSERT_TRUE(sps) << sps.error().Text();
  // The window offset counts chroma units, each two luma samples wide in 4:2:0: 320 - 2 * 4 = 312.
  EXPECT_EQ(sps->Width(), 312u);  // SubWidthC 2
  EXPECT_EQ(sps->PicSizeInCtbsY(), 5u * 4u);
  ASSERT_EQ(sps->StRps.size(), 2u);
  const ShortTermRps& predicted = sps->StRps[1];
  // Fatal on mismatch, because the entries read next mean something only below NumNegativePics.
  // Negative deltas are held nearest picture first, hence -1 before -2.
  ASSERT_EQ(predicted.NumNegativePics, 2u);
  EXPECT_EQ(predicted.DeltaPocS0[0], -1);
  EXPECT_EQ(predicted.DeltaPocS0[1], -2);
  EXPECT_EQ(predicted.NumUsedByCurr(), 2u);
  EXPECT_DOUBLE_EQ(*sps->FrameRate(), 30.0);
}

TEST(SpsTest, LyingValuesAreRefused) {
  // Several values sit one past their limit, such as 16 for an SPS id that ends at 15, so an
  // off-by-one in a range check shows. A right offset of 160 is 320 luma samples, which leaves no
  // picture width.
  const std::vector<std::pair<const char*, SpsFields>> cases = {
      {"sps id", {.SpsId = 16}},
      {"chroma format", {.ChromaFormatIdc = 4}},
      {"zero width", {.Width = 0}},
      {"huge height", {.Height = 100000}},
      {"window wider than the picture", {.ConfWinRight = 160}},
      {"bit depth", {.BitDepthLumaMinus8 = 9}},
      {"poc lsb length", {.Log2MaxPocLsbMinus4 = 13}},
      {"dpb", {.DpbMinus1 = 16, .Reorder = 0}},
      {"reorder beyond dpb", {.DpbMinus1 = 2, .Reorder = 3}},
      {"coding block", {.Log2DiffMaxMinCb = 4}},
      {"rps sets", {.NumStRps = 65}},
      // Found by fuzzing: predicted sets built on deltas beyond 16 bits overflowed.
      {"rps delta", {.DeltaPocMinus1 = 40000}},
  };
  for (const auto& [name, fields] : cases) {
    EXPECT_FALSE(ParseSps(BuildSps(fields))) << name;
  }
  // The builder's defaults must parse, or the refusals above would prove nothing about the changed
  // fields.
  EXPECT_TRUE(ParseSps(BuildSps({})));
}

TEST(ParameterSetsTest, WrongOrShortNalUnits) {
  // No bytes, half an SPS header, a PPS header without payload, and the start of a VPS. The type
  // is in bits 1 to 6 of the first byte: 0x42 gives 33 (SPS), 0x44 gives 34 (PPS), 0x40 gives 32
  // (VPS).
  const std::vector<Bytes> bad = {{}, {0x42}, {0x44, 0x01}, {0x40, 0x01, 0x0c}};
  for (const Bytes& b : bad) {
    EXPECT_FALSE(ParseSps(b));
    EXPECT_FALSE(ParsePps(b));
  }
  EXPECT_FALSE(ParseVps(Bytes{0x42, 0x01, 0x01}));
}

}  // namespace
}  // namespace h265
