/*
 * Checks that MakeHevcConfig copies the SPS fields and all three parameter sets into its record,
 * and that it refuses a unit of the wrong type or a truncated SPS.
 */
#include <gtest/gtest.h>

#include "media/h265/h265_testing.h"
#include "media/mp4/track.h"

namespace mp4 {
namespace {

using h265::test::FromHex;

// libx265's Main 10 sets at 320x240 (media/h265/parameter_sets_test.cc).
const Nalu kVps = FromHex("40010c01ffff02200000030090000003000003003c959809");
const Nalu kSps =
    FromHex("42010102200000030090000003000003003ca00a080f1365959a4932bc05a02000000300200000030321");
const Nalu kPps = FromHex("4401c172b46240");

TEST(HevcConfigTest, RecordRepeatsTheSps) {
  auto c = MakeHevcConfig(kVps, kSps, kPps);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->GeneralProfileIdc, 2);
  EXPECT_FALSE(c->GeneralTierFlag);
  // Profile flags count down from the top bit, so profile 2 alone gives 0x80000000 >> 2.
  EXPECT_EQ(c->GeneralProfileCompatibilityFlags, 0x20000000u);
  EXPECT_EQ(c->GeneralConstraintIndicatorFlags, 0x900000000000u);
  EXPECT_EQ(c->GeneralLevelIdc, 60);
  EXPECT_EQ(c->BitDepthLumaMinus8, 2);
  EXPECT_EQ(c->BitDepthChromaMinus8, 2);
  EXPECT_EQ(c->ChromaFormatIdc, 1);
  EXPECT_EQ(c->NumTemporalLayers, 1);
  EXPECT_TRUE(c->TemporalIdNested);
  EXPECT_EQ(c->Width, 320);
  EXPECT_EQ(c->Height, 240);
  EXPECT_EQ(c->Vps, std::vector<Nalu>{kVps});
  EXPECT_EQ(c->Sps, std::vector<Nalu>{kSps});
  EXPECT_EQ(c->Pps, std::vector<Nalu>{kPps});
}

TEST(HevcConfigTest, RefusesWhatIsNotItsParameterSet) {
  EXPECT_FALSE(MakeHevcConfig(kSps, kSps, kPps));
  EXPECT_FALSE(MakeHevcConfig(kVps, kPps, kPps));
  EXPECT_FALSE(MakeHevcConfig(kVps, kSps, kSps));
  // Ten bytes keep the NAL header but stop before the level field, so this refusal has to come
  // from the parse, not from a type check.
  EXPECT_FALSE(MakeHevcConfig(kVps, std::span(kSps).first(10), kPps));
}

}  // namespace
}  // namespace mp4
