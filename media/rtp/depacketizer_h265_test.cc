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

const std::vector<Case> kCases = {
    {"SingleNalu",
     {{.payload = {kIdr, kTid, 0xaf},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, kTid, 0xaf}}}}},
    {"AggregationPacket",
     {{.payload = {0x60, kTid,        // payload header: type 48
                   0x00, 0x03,        // size 3
                   kVps, kTid, 0x0c,  // VPS
                   0x00, 0x02,        // size 2
                   kSps, kTid},       // SPS
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kVps, kTid, 0x0c}, {kSps, kTid}}}}},
    {"FragmentationUnit",
     {{.payload = {0x62, kTid,  // payload header: type 49
                   0x93,        // FU header: S, type 19
                   0x01}},
      {.payload = {0x62, kTid, 0x13, 0x02}},  // middle
      {.payload = {0x62, kTid, 0x53, 0x03},   // end
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, kTid, 0x01, 0x02, 0x03}}}}},
    {"AggregationThenFragments",
     {{.payload = {0x60, kTid, 0x00, 0x02, kVps, kTid, 0x00, 0x02, kSps, kTid}},
      {.payload = {0x62, kTid, 0x93, 0xaa}},
      {.payload = {0x62, kTid, 0x53, 0xbb},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kVps, kTid}, {kSps, kTid}, {kIdr, kTid, 0xaa, 0xbb}}}}},
    {"MissingStartFragment",
     {{.payload = {0x62, kTid, 0x13, 0x02}, .outcome = Outcome::kNonStarting},
      {.payload = {0x62, kTid, 0x53, 0x03}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {kIdr, kTid, 0x04},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, kTid, 0x04}},
       .ts = 6000}}},
    {"LostMiddleFragment",
     {{.payload = {0x62, kTid, 0x93, 0x01}},
      {.payload = {0x62, kTid, 0x13, 0x03}, .outcome = Outcome::kError, .lostBefore = 1},
      {.payload = {0x62, kTid, 0x53, 0x04}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {kIdr, kTid, 0x05},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, kTid, 0x05}},
       .ts = 6000}}},
    {"ParameterSetsStampedApart",
     {{.payload = {kVps, kTid, 0x0c}, .ts = 2000},
      {.payload = {kIdr, kTid, 0x01},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kVps, kTid, 0x0c}, {kIdr, kTid, 0x01}}}}},
    {"MarkerlessEnd",
     {{.payload = {kIdr, kTid, 0x01}},
      {.payload = {kIdr, kTid, 0x02},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kIdr, kTid, 0x02}},
       .ts = 6000}}},
};

class H265Test : public testing::TestWithParam<Case> {};

TEST_P(H265Test, Steps) {
  test::RunCase([] { return H265Depacketizer::Create({}); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packets, H265Test, testing::ValuesIn(kCases), test::CaseName);

TEST(H265, MalformedPayloads) {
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

TEST(H265, DecodingOrderNumbersAreRefused) {
  EXPECT_FALSE(H265Depacketizer::Create({.MaxDONDiff = 1}).has_value());
}

}  // namespace
}  // namespace rtp
