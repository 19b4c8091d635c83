#include "media/h265/irap_parameter_sets.h"

#include <gtest/gtest.h>

#include <vector>

namespace h265 {
namespace {

using Nalu = IrapParameterSets::Nalu;
using Au = std::vector<Nalu>;

// NAL unit headers (type << 1, then layer 0 and TemporalId 0) and a byte to tell units apart.
const Nalu kVps = {0x40, 0x01, 0xa1}, kSps = {0x42, 0x01, 0xa2}, kPps = {0x44, 0x01, 0xa3};
const Nalu kVps2 = {0x40, 0x01, 0xb1}, kSps2 = {0x42, 0x01, 0xb2}, kPps2 = {0x44, 0x01, 0xb3};
const Nalu kAud = {0x46, 0x01, 0x50}, kSei = {0x4e, 0x01, 0x05};
const Nalu kIdr = {0x26, 0x01, 0xaf}, kCra = {0x2a, 0x01, 0xaf}, kBla = {0x20, 0x01, 0xaf};
const Nalu kTrail = {0x02, 0x01, 0xd0};

struct Step {
  Au In;
  Au Want;
};

TEST(IrapParameterSetsTest, SetsInFrontOfIrapPictures) {
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"from the session description",
       {{{kIdr}, {kVps, kSps, kPps, kIdr}},
        {{kTrail}, {kTrail}},
        {{kCra}, {kVps, kSps, kPps, kCra}}}},
      {"from the stream, newest kept",
       {{{kVps2, kSps2, kPps2, kIdr}, {kVps2, kSps2, kPps2, kIdr}},
        {{kBla}, {kVps2, kSps2, kPps2, kBla}}}},
      {"only the missing ones, in decoding order, after the delimiter",
       {{{kAud, kSei, kPps2, kSps2, kIdr}, {kAud, kVps, kSps2, kPps2, kSei, kIdr}}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    IrapParameterSets sets;
    const std::vector<Nalu> sprop = {kVps, kSps, kPps};
    sets.Preset(sprop);
    for (const Step& s : steps) {
      Au au = s.In;
      IrapParameterSets copy = sets;
      EXPECT_EQ(copy.Learn(au), au != s.Want);  // tells what Apply does
      sets.Apply(au);
      EXPECT_EQ(au, s.Want);
    }
  }
}

TEST(IrapParameterSetsTest, NothingToAddWithoutEveryKind) {
  IrapParameterSets sets;
  const std::vector<Nalu> sprop = {kSps, kPps, {}};  // no VPS, one empty entry
  sets.Preset(sprop);
  Au au = {kIdr};
  sets.Apply(au);
  EXPECT_EQ(au, (Au{kIdr}));
  Au withVps = {kVps, kIdr};
  sets.Apply(withVps);
  EXPECT_EQ(withVps, (Au{kVps, kSps, kPps, kIdr}));
}

}  // namespace
}  // namespace h265
