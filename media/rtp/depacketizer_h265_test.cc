/*
 * Exercises the H.265 depacketizer with hand-written payloads. The table cases feed packets in
 * sequence and state the result of each, covering the three packet kinds, losses and timestamp
 * changes; separate tests cover malformed payloads and a refused configuration. The packet type is
 * the first octet shifted right by one, so 0x60 is type 48 and 0x62 is type 49.
 */
#include "media/rtp/depacketizer_h265.h"

#include <gtest/gtest.h>

#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;

// Two-octet NAL unit headers (type << 1, then LayerId 0 and TID 1).
constexpr uint8_t kVps = 0x40, kSps = 0x42, kIdr = 0x26, kTid = 0x01;

// In the FU headers, 0x93 is the start bit plus type 19, 0x13 is type 19 alone and 0x53 is the end
// bit plus type 19. LostMiddleFragment fails at the gap, and its end fragment then has no start to
// join. In MarkerlessEnd the first picture never got its marker, so it is discarded when timestamp
// 6000 arrives and just the second is given out. The VPS of ParameterSetsStampedApart survives a
// similar change, because its unit holds no picture yet.
const std::vector<Case> kCases = {
    {"SingleNalu",
     {{.Payload = {kIdr, kTid, 0xaf},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0xaf}}}}},
    {"AggregationPacket",
     {{.Payload = {0x60, kTid,        // payload header: type 48
                   0x00, 0x03,        // size 3
                   kVps, kTid, 0x0c,  // VPS
                   0x00, 0x02,        // size 2
                   kSps, kTid},       // SPS
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, {kSps, kTid}}}}},
    {"FragmentationUnit",
     {{.Payload = {0x62, kTid,  // payload header: type 49
                   0x93,        // FU header: S, type 19
                   0x01}},
      {.Payload = {0x62, kTid, 0x13, 0x02}},  // middle
      {.Payload = {0x62, kTid, 0x53, 0x03},   // end
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x01, 0x02, 0x03}}}}},
    {"AggregationThenFragments",
     {{.Payload = {0x60, kTid, 0x00, 0x02, kVps, kTid, 0x00, 0x02, kSps, kTid}},
      {.Payload = {0x62, kTid, 0x93, 0xaa}},
      {.Payload = {0x62, kTid, 0x53, 0xbb},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid}, {kSps, kTid}, {kIdr, kTid, 0xaa, 0xbb}}}}},
    {"MissingStartFragment",
     {{.Payload = {0x62, kTid, 0x13, 0x02}, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x62, kTid, 0x53, 0x03}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {kIdr, kTid, 0x04},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x04}},
       .Ts = 6000}}},
    {"LostMiddleFragment",
     {{.Payload = {0x62, kTid, 0x93, 0x01}},
      {.Payload = {0x62, kTid, 0x13, 0x03}, .Outcome = Outcome::kError, .LostBefore = 1},
      {.Payload = {0x62, kTid, 0x53, 0x04}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {kIdr, kTid, 0x05},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x05}},
       .Ts = 6000}}},
    {"ParameterSetsStampedApart",
     {{.Payload = {kVps, kTid, 0x0c}, .Ts = 2000},
      {.Payload = {kIdr, kTid, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, {kIdr, kTid, 0x01}}}}},
    {"MarkerlessEnd",
     {{.Payload = {kIdr, kTid, 0x01}},
      {.Payload = {kIdr, kTid, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x02}},
       .Ts = 6000}}},
};

class H265Test : public testing::TestWithParam<Case> {};

// The empty config leaves MaxDONDiff at 0, the one value Create accepts, so these cases also cover
// successful creation.
TEST_P(H265Test, Steps) {
  test::RunCase([] { return H265Depacketizer::Create({}); }, GetParam());
}

// Turns each table entry into a test of its own, so that a failure points to one case.
INSTANTIATE_TEST_SUITE_P(Packets, H265Test, testing::ValuesIn(kCases), test::CaseName);

TEST(H265, MalformedPayloads) {
  // The type cases sit just past the supported ones and at the top of the range: 0x64 >> 1 is 50,
  // 0x66 >> 1 is 51 and 0x7e >> 1 is 63, the largest value of six bits. In the last entry 0xd3 is
  // 0x80 | 0x40 | 0x13, start and end together.
  const std::vector<Bytes> bad = {
      {},                                    // empty
      {kIdr},                                // one octet of payload header
      {0x64, kTid, 0x00},                    // PACI
      {0x66, kTid, 0x00},                    // type 51
      {0x7e, kTid, 0x00},                    // type 63
      {0x60, kTid},                          // AP without NAL units
      {0x60, kTid, 0x00},                    // AP, size truncated
      {0x60, kTid, 0x00, 0x09, kVps, kTid},  // AP, size 9 but 2 octets
      {0x60, kTid, 0x00, 0x00},              // AP, size 0
      {0x62, kTid},                          // FU without FU header
      {0x62, kTid, 0xd3, 0x00},              // FU with start and end bits
  };
  test::ExpectRejected([] { return H265Depacketizer::Create({}); }, bad);
}

// A difference of 1 is the smallest positive value, so it pins the boundary next to the accepted
// 0.
TEST(H265, DecodingOrderNumbersAreRefused) {
  EXPECT_FALSE(H265Depacketizer::Create({.MaxDONDiff = 1}).has_value());
}

}  // namespace
}  // namespace rtp
