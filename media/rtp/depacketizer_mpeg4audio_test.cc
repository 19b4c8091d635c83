/*
 * Feeds hand-built packets to MPEG4AudioDepacketizer and checks the access units or errors that
 * come out. The generic form and LATM with an octet-aligned stream are written as plain octets in
 * case tables. LATM with the config in the stream is not octet aligned, so those payloads are put
 * together field by field with Bits and streamMuxConfigV0. Further tests check that Create itself
 * refuses configurations it cannot handle.
 */
#include "media/rtp/depacketizer_mpeg4audio.h"

#include <gtest/gtest.h>

#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;

// AAC-hbr (RFC 3640 section 3.3.6): 13-bit sizes, 3-bit index and index delta; a 16-bit header
// holds size << 3.
const std::vector<Case> kGenericCases = {
    {"TwoAccessUnits",
     {{.Payload = {0x00, 0x20,  // AU-headers-length: 32 bits
                   0x00, 0x10,  // size 2, index 0
                   0x00, 0x18,  // size 3, index delta 0
                   0xa1, 0xa2, 0xb1, 0xb2, 0xb3},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xa1, 0xa2}, {0xb1, 0xb2, 0xb3}}}}},
    {"WithoutMarker",
     // Whole access units are complete whatever the marker says.
     {{.Payload = {0x00, 0x10, 0x00, 0x08, 0xc1}, .Outcome = Outcome::kUnit, .Unit = {{0xc1}}}}},
    {"FragmentedAccessUnit",
     {{.Payload = {0x00, 0x10, 0x00, 0x28,  // size 5
                   0x01, 0x02}},
      {.Payload = {0x00, 0x10, 0x00, 0x28, 0x03, 0x04}},
      {.Payload = {0x00, 0x10, 0x00, 0x28, 0x05},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x01, 0x02, 0x03, 0x04, 0x05}}}}},
    {"FragmentsEndShort",
     {{.Payload = {0x00, 0x10, 0x00, 0x28, 0x01, 0x02}},
      {.Payload = {0x00, 0x10, 0x00, 0x28, 0x03, 0x04},
       .Marker = true,
       .Outcome = Outcome::kError}}},
    {"FragmentsOverrun",
     {{.Payload = {0x00, 0x10, 0x00, 0x28, 0x01, 0x02, 0x03}},
      {.Payload = {0x00, 0x10, 0x00, 0x28, 0x04, 0x05, 0x06}, .Outcome = Outcome::kError}}},
    {"FragmentSizeChanges",
     {{.Payload = {0x00, 0x10, 0x00, 0x28, 0x01, 0x02}},
      {.Payload = {0x00, 0x10, 0x00, 0x30, 0x03}, .Marker = true, .Outcome = Outcome::kError}}},
    {"LostFragment",
     {{.Payload = {0x00, 0x10, 0x00, 0x28, 0x01, 0x02}},
      {.Payload = {0x00, 0x10, 0x00, 0x28, 0x04}, .Outcome = Outcome::kError, .LostBefore = 1},
      {.Payload = {0x00, 0x10, 0x00, 0x28, 0x05}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x00, 0x10, 0x00, 0x08, 0xc1},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xc1}},
       .Ts = 4024}}},
};

class MPEG4GenericTest : public testing::TestWithParam<Case> {};

// An empty configuration means LATM off and widths of 13, 3 and 3, which is the layout the cases
// are written in.
TEST_P(MPEG4GenericTest, Steps) {
  test::RunCase([] { return MPEG4AudioDepacketizer::Create({}); }, GetParam());
}

// The fragment cases announce size 5: 2 + 2 + 1 octets complete it, 2 + 2 with the marker end
// short and 3 + 3 overrun. After a lost fragment the rest of that access unit is NonStarting, and
// the packet with the new timestamp decodes again.
INSTANTIATE_TEST_SUITE_P(Packets, MPEG4GenericTest, testing::ValuesIn(kGenericCases),
                         test::CaseName);

TEST(MPEG4Generic, LowBitRateHeaders) {
  // AAC-lbr: 6-bit sizes, 2-bit index and delta; one 8-bit header each.
  auto d =
      MPEG4AudioDepacketizer::Create({.SizeLength = 6, .IndexLength = 2, .IndexDeltaLength = 2});
  ASSERT_TRUE(d.has_value());
  // Six bits of size and two of index: 0x0c is 000011 00, size 3, and 0x04 is 000001 00, size 1.
  // Together they account for the four data octets.
  test::RunSteps(**d, {{.Payload = {0x00, 0x10,  // 16 bits of headers
                                    0x0c,        // size 3
                                    0x04,        // size 1
                                    0xa1, 0xa2, 0xa3, 0xb1},
                        .Marker = true,
                        .Outcome = Outcome::kUnit,
                        .Unit = {{0xa1, 0xa2, 0xa3}, {0xb1}}}});
}

TEST(MPEG4Generic, MalformedPayloads) {
  // Sizes 2 + 5 come with two headers, so the payload is not taken for a fragment and fails on the
  // sum, 7 against 3. Size 2 with 3 octets is no fragment either, as the size does not exceed the
  // data. The last entry does open a fragment, but its marker ends it at 1 octet of 5.
  const std::vector<Bytes> bad = {
      {},                                    // empty
      {0x00},                                // AU-headers-length truncated
      {0x00, 0x10},                          // header octets missing
      {0x00, 0x00, 0xaa},                    // no AU header
      {0x00, 0x11, 0x00, 0x10, 0x00, 0xaa},  // 17 bits: a header and one stray bit
      {0x00, 0x20, 0x00, 0x10, 0x00, 0x28, 0xaa, 0xbb, 0xcc},  // sizes 2 + 5, 3 octets
      {0x00, 0x10, 0x00, 0x10, 0xaa, 0xbb, 0xcc},              // size 2, 3 octets
      {0x00, 0x10, 0x00, 0x00},                                // size 0
      {0x00, 0x10, 0x00, 0x28, 0xaa},  // a first fragment with the marker bit
  };
  test::ExpectRejected([] { return MPEG4AudioDepacketizer::Create({}); }, bad);
}

// Each line moves one width out of range and leaves the others at their defaults. The limit is 32
// for all three; 0 is refused for the size but not for the index widths.
TEST(MPEG4Generic, InvalidFieldWidthsAreRefused) {
  EXPECT_FALSE(MPEG4AudioDepacketizer::Create({.SizeLength = 0}).has_value());
  EXPECT_FALSE(MPEG4AudioDepacketizer::Create({.SizeLength = 33}).has_value());
  EXPECT_FALSE(MPEG4AudioDepacketizer::Create({.IndexLength = -1}).has_value());
  EXPECT_FALSE(MPEG4AudioDepacketizer::Create({.IndexDeltaLength = 40}).has_value());
}

Bytes longAu() {
  Bytes p = {0xff, 0x2d};  // PayloadLengthInfo: 255 + 45
  // The 300 payload octets come after the two length octets, 302 in all.
  p.resize(p.size() + 300, 0x5a);
  return p;
}

// No StreamMuxConfig is given, so an element holds one payload and starts on an octet boundary.
// TwoMuxElements is therefore two elements in one packet, 1 + 1 and 1 + 2 octets. In
// LengthTruncated, 0xff promises another length octet that does not come.
const std::vector<Case> kLatmCases = {
    {"OneAccessUnit",
     {{.Payload = {0x03,  // PayloadLengthInfo: 3
                   0xa1, 0xa2, 0xa3},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xa1, 0xa2, 0xa3}}}}},
    {"LongLength",
     {{.Payload = longAu(),
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {Bytes(300, 0x5a)}}}},
    {"TwoMuxElements",
     {{.Payload = {0x01, 0xa1, 0x02, 0xb1, 0xb2},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xa1}, {0xb1, 0xb2}}}}},
    {"Fragmented",
     {{.Payload = {0x03, 0xa1}},
      {.Payload = {0xa2, 0xa3},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xa1, 0xa2, 0xa3}}}}},
    {"LengthExceedsData", {{.Payload = {0x05, 0xa1}, .Marker = true, .Outcome = Outcome::kError}}},
    {"EmptyAccessUnit", {{.Payload = {0x00}, .Marker = true, .Outcome = Outcome::kError}}},
    {"EmptyPayload", {{.Payload = {}, .Marker = true, .Outcome = Outcome::kError}}},
    {"LengthTruncated", {{.Payload = {0xff}, .Marker = true, .Outcome = Outcome::kError}}},
};

class LATMTest : public testing::TestWithParam<Case> {};

TEST_P(LATMTest, Steps) {
  test::RunCase([] { return MPEG4AudioDepacketizer::Create({.LATM = true}); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packets, LATMTest, testing::ValuesIn(kLatmCases), test::CaseName);

// 0x41 is 0, 1, 000001, and a subframe field of 1 means two subframes. Reading stops after 15
// bits, so the third octet has no effect. In the second step the first subframe is whole and the
// length of the second is missing.
TEST(LATM, SubFramesFromStreamMuxConfig) {
  // audioMuxVersion 0, allStreamsSameTimeFraming 1, numSubFrames 1, numProgram 0, numLayer 0.
  auto d = MPEG4AudioDepacketizer::Create({.LATM = true, .StreamMuxConfig = {0x41, 0x00, 0x00}});
  ASSERT_TRUE(d.has_value());
  test::RunSteps(
      **d, {{.Payload = {0x01, 0xa1, 0x02, 0xb1, 0xb2},
             .Marker = true,
             .Outcome = Outcome::kUnit,
             .Unit = {{0xa1}, {0xb1, 0xb2}}},
            // Two subframes per element: half an element is an error.
            {.Payload = {0x01, 0xa1}, .Marker = true, .Outcome = Outcome::kError, .Ts = 4024}});
}

// Writes fields most significant bit first, as LATM lays them out.
class Bits {
 public:
  // Takes the low n bits of value, highest first, and adds a zero octet whenever the last one is
  // full. Put(1, 1) and then Put(1, 8) gives 80 80. Bits not written in the last octet stay 0 and
  // serve as padding.
  Bits& Put(uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (pos_ % 8 == 0) out_.push_back(0);
      out_.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - pos_ % 8));
      ++pos_;
    }
    return *this;
  }
  Bytes Done() const { return out_; }

 private:
  Bytes out_;
  // Bits written so far; out_ holds this many bits rounded up to whole octets.
  size_t pos_ = 0;
};

// StreamMuxConfig, audioMuxVersion 0, with the AudioSpecificConfig of AAC LC, 16 kHz, mono.
Bits& streamMuxConfigV0(Bits& b, unsigned subFrames = 1, uint32_t objectType = 2,
                        uint32_t channels = 1, uint32_t frameLengthType = 0) {
  // Writes 44 bits. With the useSameStreamMux bit ahead of it, the payload length starts at bit
  // 45, in the middle of an octet. subFrames is the real count and is stored less one. Returning b
  // lets the caller go on with the payload.
  return b
      .Put(0, 1)                // audioMuxVersion
      .Put(1, 1)                // allStreamsSameTimeFraming
      .Put(subFrames - 1, 6)    // numSubFrames
      .Put(0, 4)                // numProgram
      .Put(0, 3)                // numLayer
      .Put(objectType, 5)       // audioObjectType
      .Put(8, 4)                // samplingFrequencyIndex: 16 kHz
      .Put(channels, 4)         // channelConfiguration
      .Put(0, 3)                // frameLengthFlag, dependsOnCoreCoder, extensionFlag
      .Put(frameLengthType, 3)  // frameLengthType
      .Put(0xff, 8)             // latmBufferFullness
      .Put(0, 1)                // otherDataPresent
      .Put(0, 1);               // crcCheckPresent
}

std::unique_ptr<MPEG4AudioDepacketizer> inBand() {
  auto d = MPEG4AudioDepacketizer::Create({.LATM = true, .CPresent = true});
  // ASSERT_TRUE works only in functions that return void, so a helper with a result has to use
  // EXPECT_TRUE.
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// The second packet holds no config and decodes only if the first one's was kept. It is 1 + 8 + 8
// = 17 bits long, so 7 bits of padding follow, too few to be taken for another element.
TEST(LATMInBand, ConfigThenSameConfig) {
  Bits first;
  first.Put(0, 1);                                               // useSameStreamMux = 0
  streamMuxConfigV0(first).Put(2, 8).Put(0xa1, 8).Put(0xa2, 8);  // length 2, payload
  Bits second;
  second.Put(1, 1).Put(1, 8).Put(0xb1, 8);  // useSameStreamMux = 1, length 1, payload
  auto d = inBand();
  test::RunSteps(
      *d,
      {{.Payload = first.Done(), .Marker = true, .Outcome = Outcome::kUnit, .Unit = {{0xa1, 0xa2}}},
       {.Payload = second.Done(),
        .Marker = true,
        .Outcome = Outcome::kUnit,
        .Unit = {{0xb1}},
        .Ts = 4024}});
}

// Read as an AudioSpecificConfig, the 13 bits of 0x1008 begin with 10000, object type 16, which
// the parser for version 0 would refuse; the test passes because version 1 skips them by length.
// The CRC comes before the payloads and the other data after them, and both have to be passed
// over.
TEST(LATMInBand, VersionOneWithOtherDataAndCrc) {
  Bits b;
  b.Put(0, 1)     // useSameStreamMux = 0
      .Put(1, 1)  // audioMuxVersion 1
      .Put(0, 1)  // audioMuxVersionA
      .Put(0, 2)  // taraBufferFullness: one octet
      .Put(0xff, 8)
      .Put(1, 1)        // allStreamsSameTimeFraming
      .Put(1, 6)        // numSubFrames: two
      .Put(0, 4)        // numProgram
      .Put(0, 3)        // numLayer
      .Put(0, 2)        // ascLen: one octet
      .Put(13, 8)       //   13 bits
      .Put(0x1008, 13)  // AudioSpecificConfig, skipped by its length
      .Put(0, 3)        // frameLengthType
      .Put(0xff, 8)     // latmBufferFullness
      .Put(1, 1)        // otherDataPresent
      .Put(0, 2)        // otherDataLenBits: one octet
      .Put(5, 8)        //   5 bits
      .Put(1, 1)        // crcCheckPresent
      .Put(0x5a, 8)     // crcCheckSum
      .Put(1, 8)
      .Put(0xa1, 8)  // subframe 1
      .Put(1, 8)
      .Put(0xb1, 8)   // subframe 2
      .Put(0x15, 5);  // other data
  auto d = inBand();
  test::RunSteps(
      *d,
      {{.Payload = b.Done(), .Marker = true, .Outcome = Outcome::kUnit, .Unit = {{0xa1}, {0xb1}}}});
}

TEST(LATMInBand, Rejections) {
  // The arguments go to streamMuxConfigV0 in its order, subframes first, so each entry changes one
  // field of a config that is otherwise accepted. A valid one-octet payload follows, leaving the
  // config as the reason for the rejection.
  auto withConfig = [](auto&&... args) {
    Bits b;
    b.Put(0, 1);
    streamMuxConfigV0(b, args...).Put(1, 8).Put(0xa1, 8);
    return b.Done();
  };
  const std::vector<Bytes> bad = {
      Bits().Put(1, 1).Put(1, 8).Put(0xa1, 8).Done(),  // no StreamMuxConfig yet
      withConfig(1u, 8u),                              // CELP object type
      withConfig(1u, 2u, 0u),                          // program config element
      withConfig(1u, 2u, 1u, 1u),                      // fixed frame length
      Bits().Put(0, 1).Put(0, 1).Put(1, 1).Done(),     // StreamMuxConfig truncated
      [] {
        // The 61 bits written are padded to 64. After the length 11 bits remain, one whole octet
        // where 3 are announced.
        Bits b;
        b.Put(0, 1);
        return streamMuxConfigV0(b).Put(3, 8).Put(0xa1, 8).Done();  // length 3, 1 octet
      }(),
  };
  test::ExpectRejected(
      [] { return MPEG4AudioDepacketizer::Create({.LATM = true, .CPresent = true}); }, bad);
}

TEST(LATM, UnsupportedStreamMuxConfigsAreRefused) {
  // After the first octet, numProgram takes the top four bits of the second and numLayer the three
  // below. A value other than 0 in either is refused. 0x40 alone ends right after the subframe
  // field.
  const std::vector<Bytes> bad = {
      {0x40},        // truncated
      {0x00, 0x00},  // allStreamsSameTimeFraming 0
      {0x40, 0x20},  // numProgram 1
      {0x40, 0x04},  // numLayer 1
      {0xc0},        // audioMuxVersionA 1
  };
  // An out-of-band config is read in Create, so the refusal shows there, before a packet arrives.
  for (const Bytes& config : bad) {
    EXPECT_FALSE(
        MPEG4AudioDepacketizer::Create({.LATM = true, .StreamMuxConfig = config}).has_value())
        << testing::PrintToString(config);
  }
}

}  // namespace
}  // namespace rtp
