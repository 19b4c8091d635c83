/*
 * Runs the AV1 depacketiser over tables of packets. The parameterised test steps through sequences
 * that share one depacketiser's state from packet to packet, covering element lengths, fragments,
 * loss and the marker bit; the last test feeds payloads that must be refused for their form alone.
 */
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

// Step order matters, as each packet meets the state left by those before it. In
// ObuOverThreePackets, 0x50 opens the OBU, 0xd0 appends to it and 0x90 ends it. In MissingStart
// the second packet holds a whole OBU, yet is refused because it shares the timestamp of the lost
// start; its marker ends the discarding. In LostMiddle the gap is reported once as an error, and
// the remaining packet of that unit is then merely non-starting.
const std::vector<Case> kCases = {
    {"OneObuWithoutLength",
     {{.Payload = {0x10,  // Z=0 Y=0 W=1
                   kFrame, 0xaa, 0xbb},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kFrame, 0xaa, 0xbb}}}}},
    {"ObusWithLengths",
     {{.Payload = {0x00,  // W=0: every element has a length
                   0x02, kSeqHeader, 0x01, 0x03, kFrame, 0xaa, 0xbb},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSeqHeader, 0x01}, {kFrame, 0xaa, 0xbb}}}}},
    {"LastOfTwoWithoutLength",
     {{.Payload = {0x20,  // W=2
                   0x02, kSeqHeader, 0x01, kFrame, 0xaa},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSeqHeader, 0x01}, {kFrame, 0xaa}}}}},
    {"TwoByteLength",
     {{.Payload =
           [] {
             // The low seven bits come first: 0x81 gives 1 and 0x01 gives 1 << 7, together 129. W
             // is 0, so even this only element needs its length.
             Bytes p = {0x00, 0x81, 0x01, kFrame};  // LEB128 129
             // The OBU header is already in p, so 128 filler bytes bring the element to the
             // declared 129.
             p.resize(p.size() + 128, 0xee);
             return p;
           }(),
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit =
           [] {
             Bytes obu = {kFrame};
             // Here 129 is the total size, header included, which leaves the same 128 filler bytes
             // as in the payload.
             obu.resize(129, 0xee);
             return Unit{obu};
           }()}}},
    {"ObuOverThreePackets",
     {{.Payload = {0x50, kFrame, 0x01}},  // Y, W=1
      {.Payload = {0xd0, 0x02}},          // Z, Y, W=1
      {.Payload = {0x90, 0x03},           // Z, W=1
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kFrame, 0x01, 0x02, 0x03}}}}},
    {"FragmentEndThenWholeObu",
     {{.Payload = {0x50, kFrame, 0x01}},
      {.Payload = {0xa0,           // Z, W=2
                   0x01, 0x02,     // end of the fragment
                   kFrame, 0x05},  // a whole OBU
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kFrame, 0x01, 0x02}, {kFrame, 0x05}}}}},
    {"TemporalDelimiterIsLeftOut",
     {{.Payload = {0x20, 0x01, kTemporalDelimiter, kSeqHeader, 0x00},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSeqHeader, 0x00}}}}},
    {"TemporalUnitOverTwoPackets",
     {{.Payload = {0x10, kSeqHeader, 0x00}},
      {.Payload = {0x10, kFrame, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSeqHeader, 0x00}, {kFrame, 0x01}}}}},
    {"MissingStart",
     {{.Payload = {0x90, 0x02}, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x10, kFrame, 0x03}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x10, kFrame, 0x04},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kFrame, 0x04}},
       .Ts = 6000}}},
    {"LostMiddle",
     {{.Payload = {0x50, kFrame, 0x01}},
      {.Payload = {0xd0, 0x03}, .Outcome = Outcome::kError, .LostBefore = 1},
      {.Payload = {0x90, 0x04}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x10, kFrame, 0x05},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kFrame, 0x05}},
       .Ts = 6000}}},
    {"FragmentNotContinued",
     {{.Payload = {0x50, kFrame, 0x01}},
      {.Payload = {0x10, kFrame, 0x02}, .Marker = true, .Outcome = Outcome::kError}}},
    {"MarkerWithOpenFragment",
     {{.Payload = {0x50, kFrame, 0x01}, .Marker = true, .Outcome = Outcome::kError}}},
    {"OnlyTemporalDelimiter",
     {{.Payload = {0x10, kTemporalDelimiter}, .Marker = true, .Outcome = Outcome::kError}}},
};

class AV1Test : public testing::TestWithParam<Case> {};

// A factory is passed rather than an object, because a depacketiser keeps its unit and sequence
// state between packets.
TEST_P(AV1Test, Steps) {
  test::RunCase([] { return AV1Depacketizer::Create(); }, GetParam());
}

// Each entry of kCases becomes a test of its own, so a new sequence needs only a new entry.
INSTANTIATE_TEST_SUITE_P(Packets, AV1Test, testing::ValuesIn(kCases), test::CaseName);

// All of these fail in the checking walk, before an element is stored. The first two stop at the
// minimum size. The nine-octet length is refused because AV1 allows leb128 at most eight bytes. In
// the last one the walk ends after one element while W declares three.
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
