#include "media/rtp/depacketizer_av1.h"

#include <gtest/gtest.h>

#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;

// OBU headers (type << 3, no extension, no size field).
constexpr uint8_t kSeqHeader = 0x08, kFrame = 0x30, kTemporalDelimiter = 0x10;

const std::vector<Case> kCases = {
    {"OneObuWithoutLength",
     {{.payload = {0x10,  // Z=0 Y=0 W=1
                   kFrame, 0xaa, 0xbb},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kFrame, 0xaa, 0xbb}}}}},
    {"ObusWithLengths",
     {{.payload = {0x00,  // W=0: every element has a length
                   0x02, kSeqHeader, 0x01, 0x03, kFrame, 0xaa, 0xbb},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSeqHeader, 0x01}, {kFrame, 0xaa, 0xbb}}}}},
    {"LastOfTwoWithoutLength",
     {{.payload = {0x20,  // W=2
                   0x02, kSeqHeader, 0x01, kFrame, 0xaa},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSeqHeader, 0x01}, {kFrame, 0xaa}}}}},
    {"TwoByteLength",
     {{.payload =
           [] {
             Bytes p = {0x00, 0x81, 0x01, kFrame};  // LEB128 129
             p.resize(p.size() + 128, 0xee);
             return p;
           }(),
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit =
           [] {
             Bytes obu = {kFrame};
             obu.resize(129, 0xee);
             return Unit{obu};
           }()}}},
    {"ObuOverThreePackets",
     {{.payload = {0x50, kFrame, 0x01}},  // Y, W=1
      {.payload = {0xd0, 0x02}},          // Z, Y, W=1
      {.payload = {0x90, 0x03},           // Z, W=1
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kFrame, 0x01, 0x02, 0x03}}}}},
    {"FragmentEndThenWholeObu",
     {{.payload = {0x50, kFrame, 0x01}},
      {.payload = {0xa0,           // Z, W=2
                   0x01, 0x02,     // end of the fragment
                   kFrame, 0x05},  // a whole OBU
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kFrame, 0x01, 0x02}, {kFrame, 0x05}}}}},
    {"TemporalDelimiterIsLeftOut",
     {{.payload = {0x20, 0x01, kTemporalDelimiter, kSeqHeader, 0x00},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSeqHeader, 0x00}}}}},
    {"TemporalUnitOverTwoPackets",
     {{.payload = {0x10, kSeqHeader, 0x00}},
      {.payload = {0x10, kFrame, 0x01},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kSeqHeader, 0x00}, {kFrame, 0x01}}}}},
    {"MissingStart",
     {{.payload = {0x90, 0x02}, .outcome = Outcome::kNonStarting},
      {.payload = {0x10, kFrame, 0x03}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {0x10, kFrame, 0x04},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kFrame, 0x04}},
       .ts = 6000}}},
    {"LostMiddle",
     {{.payload = {0x50, kFrame, 0x01}},
      {.payload = {0xd0, 0x03}, .outcome = Outcome::kError, .lostBefore = 1},
      {.payload = {0x90, 0x04}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {0x10, kFrame, 0x05},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{kFrame, 0x05}},
       .ts = 6000}}},
    {"FragmentNotContinued",
     {{.payload = {0x50, kFrame, 0x01}},
      {.payload = {0x10, kFrame, 0x02}, .marker = true, .outcome = Outcome::kError}}},
    {"MarkerWithOpenFragment",
     {{.payload = {0x50, kFrame, 0x01}, .marker = true, .outcome = Outcome::kError}}},
    {"OnlyTemporalDelimiter",
     {{.payload = {0x10, kTemporalDelimiter}, .marker = true, .outcome = Outcome::kError}}},
};

class AV1Test : public testing::TestWithParam<Case> {};

TEST_P(AV1Test, Steps) {
  test::RunCase([] { return AV1Depacketizer::Create(); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packets, AV1Test, testing::ValuesIn(kCases), test::CaseName);

TEST(AV1, MalformedPayloads) {
  const std::vector<Bytes> bad = {
      {},                                                            // empty
      {0x10},                                                        // aggregation header only
      {0x00, 0x05, kFrame},                                          // length 5, 1 octet left
      {0x00, 0x00},                                                  // empty element
      {0x00, 0x80},                                                  // LEB128 truncated
      {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // LEB128 of 9 octets
      {0x30, 0x01, kFrame},                                          // W=3, only one element
  };
  test::ExpectRejected([] { return AV1Depacketizer::Create(); }, bad);
}

}  // namespace
}  // namespace rtp
