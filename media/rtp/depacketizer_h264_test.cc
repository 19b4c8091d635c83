#include "media/rtp/depacketizer_h264.h"

#include <gtest/gtest.h>

#include "media/rtp/testing.h"

namespace rtp {
namespace {

using testing::Bytes;
using testing::Case;
using testing::Outcome;
using testing::Step;

// NAL unit headers: F=0, NRI=3.
constexpr uint8_t kSps = 0x67, kPps = 0x68, kIdr = 0x65;

const std::vector<Case> kCases = {
    {"SingleNalu",
     {{.payload = {kIdr, 0x88, 0x84},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x88, 0x84}}}}},
    {"SingleNalusOfOneAccessUnit",
     {{.payload = {kSps, 0x42}},
      {.payload = {kPps, 0xce}},
      {.payload = {kIdr, 0x01},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSps, 0x42}, {kPps, 0xce}, {kIdr, 0x01}}}}},
    {"StapA",
     {{.payload = {0x78,        // STAP-A, NRI=3
                   0x00, 0x02,  // size 2
                   kSps, 0x42,  // SPS
                   0x00, 0x01,  // size 1
                   kPps},       // PPS
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSps, 0x42}, {kPps}}}}},
    {"FuA",
     {{.payload = {0x7c,  // FU indicator: NRI=3, type 28
                   0x85,  // FU header: S, type 5
                   0x01, 0x02}},
      {.payload = {0x7c, 0x05, 0x03}},  // middle
      {.payload = {0x7c, 0x45, 0x04},   // end
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x01, 0x02, 0x03, 0x04}}}}},
    {"StapAThenFuA",
     {{.payload = {0x78, 0x00, 0x01, kSps, 0x00, 0x01, kPps}},
      {.payload = {0x7c, 0x85, 0xaa}},
      {.payload = {0x7c, 0x45, 0xbb},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSps}, {kPps}, {kIdr, 0xaa, 0xbb}}}}},
    {"MissingStartFragment",
     {{.payload = {0x7c, 0x05, 0x03}, .outcome = Outcome::kNonStarting},
      // The rest of that access unit is dropped too.
      {.payload = {kIdr, 0x09}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {kIdr, 0x0a},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x0a}},
       .ts = 6000}}},
    {"LostMiddleFragment",
     {{.payload = {0x7c, 0x85, 0x01}},
      {.payload = {0x7c, 0x05, 0x03}, .outcome = Outcome::kError, .lostBefore = 1},
      {.payload = {0x7c, 0x45, 0x04}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {kIdr, 0x0b},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x0b}},
       .ts = 6000}}},
    {"LostLastPacketOfAccessUnit",
     {{.payload = {kSps, 0x42}},
      // The next access unit begins after the lost end: the old one is dropped and reported.
      {.payload = {kIdr, 0x01}, .outcome = Outcome::kError, .ts = 6000, .lostBefore = 1},
      {.payload = {kIdr, 0x02},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x01}, {kIdr, 0x02}},
       .ts = 6000}}},
    {"MarkerlessEnd",
     {{.payload = {kIdr, 0x01}},
      // A new timestamp ends the old unit without its marker: it is dropped, the new one is kept.
      {.payload = {kIdr, 0x02},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x02}},
       .ts = 6000}}},
    {"ParameterSetsStampedApart",
     // Parameter sets with a timestamp of their own still belong to the next picture.
     {{.payload = {kSps, 0x42}, .ts = 2000},
      {.payload = {kPps, 0xce}, .ts = 2000},
      {.payload = {kIdr, 0x01},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSps, 0x42}, {kPps, 0xce}, {kIdr, 0x01}}}}},
    {"StartWithoutEndThenSingle",
     // A fragment that never ended is dropped; the NAL unit after it is kept.
     {{.payload = {0x7c, 0x85, 0x01}},
      {.payload = {kPps, 0x02},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kPps, 0x02}}}}},
    {"MarkerInsideFragment",
     {{.payload = {0x7c, 0x85, 0x01}, .marker = true, .outcome = Outcome::kError},
      {.payload = {kIdr, 0x02},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x02}},
       .ts = 6000}}},
    {"DuplicatePacketIsIgnored",
     {{.payload = {0x7c, 0x85, 0x01}},
      {.payload = {0x7c, 0x85, 0x01}, .lostBefore = -1},  // the same sequence number again
      {.payload = {0x7c, 0x45, 0x02},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, 0x01, 0x02}}}}},
    {"ErrorLeavesUnitInProgress",
     {{.payload = {kSps, 0x42}},
      {.payload = {}, .outcome = Outcome::kError},
      {.payload = {kIdr, 0x01},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSps, 0x42}, {kIdr, 0x01}}}}},
};

class H264Test : public ::testing::TestWithParam<Case> {};

TEST_P(H264Test, Steps) {
  testing::RunCase([] { return H264Depacketizer::Create({}); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packets, H264Test, ::testing::ValuesIn(kCases), testing::CaseName);

TEST(H264, MalformedPayloads) {
  const std::vector<Bytes> bad = {
      {},                                    // empty
      {0x00, 0x01},                          // NAL type 0
      {0x7e, 0x01},                          // type 30
      {0x7f},                                // type 31
      {0x78},                                // STAP-A without NAL units
      {0x78, 0x00},                          // STAP-A, size truncated
      {0x78, 0x00, 0x05, kSps, 0x42},        // STAP-A, size 5 but 2 bytes
      {0x78, 0x00, 0x00, 0x00, 0x01, kPps},  // STAP-A, size 0
      {0x78, 0x00, 0x01, kSps, 0x00},        // STAP-A, second size truncated
      {0x79, 0x00, 0x00, 0x00, 0x01, kSps},  // STAP-B
      {0x7a, 0x00},                          // MTAP16
      {0x7b, 0x00},                          // MTAP24
      {0x7d, 0x85, 0x00},                    // FU-B
      {0x7c},                                // FU-A, no FU header
      {0x7c, 0xc5, 0x01},                    // FU-A with start and end bits
  };
  testing::ExpectRejected([] { return H264Depacketizer::Create({}); }, bad);
}

TEST(H264, InterleavedModeIsRefused) {
  EXPECT_TRUE(H264Depacketizer::Create({.PacketizationMode = 0}).has_value());
  EXPECT_FALSE(H264Depacketizer::Create({.PacketizationMode = 2}).has_value());
}

TEST(H264, OversizedAccessUnitIsDropped) {
  auto d = H264Depacketizer::Create({});
  ASSERT_TRUE(d.has_value());
  Bytes start(60000, 0xab), middle(60000, 0xcd);
  start[0] = 0x7c, start[1] = 0x85;
  middle[0] = 0x7c, middle[1] = 0x05;
  uint16_t seq = 0;
  auto first = (*d)->Decode(testing::MakePacket(start, seq++, 0, false));
  ASSERT_TRUE(first.error().Is(ErrNeedMorePackets()));
  bool dropped = false;
  for (size_t i = 0; i < kMaxVideoUnitSize / middle.size() + 2 && !dropped; ++i) {
    auto got = (*d)->Decode(testing::MakePacket(middle, seq++, 0, false));
    ASSERT_FALSE(got.has_value());
    dropped = !got.error().Is(ErrNeedMorePackets());
  }
  EXPECT_TRUE(dropped);
  // What follows of the dropped unit has no start.
  auto next = (*d)->Decode(testing::MakePacket(middle, seq++, 0, false));
  EXPECT_TRUE(next.error().Is(ErrNonStartingFragment()));
}

TEST(H264, TooManyNalUnitsAreDropped) {
  auto d = H264Depacketizer::Create({});
  ASSERT_TRUE(d.has_value());
  // STAP-As of 100 one-byte NAL units each.
  Bytes stap = {0x78};
  for (int i = 0; i < 100; ++i) stap.insert(stap.end(), {0x00, 0x01, kPps});
  bool dropped = false;
  for (uint16_t seq = 0; seq < kMaxUnitParts / 100 + 2 && !dropped; ++seq) {
    auto got = (*d)->Decode(testing::MakePacket(stap, seq, 0, false));
    ASSERT_FALSE(got.has_value());
    dropped = !got.error().Is(ErrNeedMorePackets());
  }
  EXPECT_TRUE(dropped);
  auto next = (*d)->Decode(testing::MakePacket(stap, 100, 0, true));
  EXPECT_FALSE(next.has_value());
}

}  // namespace
}  // namespace rtp
