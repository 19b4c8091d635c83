#include "media/h265/codecs.h"

#include <gtest/gtest.h>

#include "media/h265/h265_testing.h"

#include <string>
#include <vector>

namespace h265 {
namespace {

TEST(CodecsTest, FromRealSps) {
  // libx265 output (see parameter_sets_test.cc) and the strings ISO/IEC 14496-15 E.3 gives.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"42010101600000030090000003000003003ca00a080f165959a4932bc05a020000030002000003003210",
       "hvc1.1.6.L60.90"},  // Main: compatible with Main and Main 10
      {"42010102200000030090000003000003003ca00a080f1365959a4932bc05a02000000300200000030321",
       "hvc1.2.4.L60.90"},  // Main 10
      {"420101216000000300900000030000030099a003c08010e596566924caf0168080000003008000000f04",
       "hvc1.1.6.H153.90"},  // Main, high tier, level 5.1
      {"4201010408000003009e0800000300003c9001610090b2cacd24995e02d010000003001000000301e080",
       "hvc1.4.10.L60.9E.8"},  // range extensions: two constraint bytes
  };
  for (const auto& [hex, want] : cases) {
    auto sps = ParseSps(test::FromHex(hex));
    ASSERT_TRUE(sps) << sps.error().Text();
    EXPECT_EQ(CodecsString(sps->Ptl), want);
  }
}

TEST(CodecsTest, FieldsAsAnnexELaysThemOut) {
  const std::vector<std::pair<ProfileTierLevel, const char*>> cases = {
      {{.GeneralProfileIdc = 1,
        .GeneralProfileCompatibilityFlags = 0x60000000,
        .GeneralConstraintIndicatorFlags = 0xB00000000000,
        .GeneralLevelIdc = 93},
       "hvc1.1.6.L93.B0"},
      // Profile space as a letter; no constraint byte at all; inner zero bytes kept.
      {{.GeneralProfileSpace = 1, .GeneralProfileIdc = 2, .GeneralLevelIdc = 120},
       "hvc1.A2.0.L120"},
      {{.GeneralTierFlag = true,
        .GeneralProfileIdc = 1,
        .GeneralProfileCompatibilityFlags = 0x80000001,
        .GeneralConstraintIndicatorFlags = 0x900001000000,
        .GeneralLevelIdc = 186},
       "hvc1.1.80000001.H186.90.0.1"},
  };
  for (const auto& [ptl, want] : cases) EXPECT_EQ(CodecsString(ptl), want);
}

}  // namespace
}  // namespace h265
