/*
 * Checks ParsePacket against hand-written datagrams, then MarshalPacket by feeding its output back
 * through the parser. The accepting tests compare parsed fields with values spelled out byte by
 * byte in the arrays, and the rejecting test walks a table of short or inconsistent packets. Each
 * array stays a named local because the parsed packet's spans point into it and are read after the
 * call.
 */
#include "media/rtp/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// The second octet packs two fields: 0xe0 is the marker bit 0x80 plus 0x60, which is 96.
TEST(Packet, ParsesFixedHeader) {
  const Bytes data = {
      0x80,                    // V=2, P=0, X=0, CC=0
      0xe0,                    // M=1, PT=96
      0x12, 0x34,              // sequence number
      0x00, 0x01, 0x5f, 0x90,  // timestamp 90000
      0xde, 0xad, 0xbe, 0xef,  // SSRC
      0x65, 0x01,              // payload
  };
  auto p = ParsePacket(data);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_TRUE(p->Marker);
  EXPECT_FALSE(p->Padding);
  EXPECT_FALSE(p->Extension);
  EXPECT_EQ(p->PayloadType, 96);
  EXPECT_EQ(p->SequenceNumber, 0x1234);
  EXPECT_EQ(p->Timestamp, 90000u);
  EXPECT_EQ(p->SSRC, 0xdeadbeefu);
  EXPECT_EQ(p->CSRCCount, 0);
  // std::span has no operator==, so the bytes are copied into a vector to compare them.
  EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), (Bytes{0x65, 0x01}));
}

// The optional parts sit in wire order between the fixed header and the payload. The last octet
// counts itself, so 3 removes 00 00 03 and leaves d5 d5 of the five trailing octets.
TEST(Packet, ParsesCsrcExtensionAndPadding) {
  const Bytes data = {
      0xb2,                    // V=2, P=1, X=1, CC=2
      0x08,                    // M=0, PT=8
      0x00, 0x07,              // sequence number
      0x00, 0x00, 0x00, 0x10,  // timestamp
      0x00, 0x00, 0x00, 0x01,  // SSRC
      0x00, 0x00, 0x00, 0x0a,  // CSRC 1
      0x00, 0x00, 0x00, 0x0b,  // CSRC 2
      0xbe, 0xde, 0x00, 0x01,  // extension profile, 1 word
      0x10, 0xaa, 0x00, 0x00,  // extension word
      0xd5, 0xd5,              // payload
      0x00, 0x00, 0x03,        // 3 octets of padding
  };
  auto p = ParsePacket(data);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_FALSE(p->Marker);
  EXPECT_EQ(p->PayloadType, 8);
  // CSRC is a fixed array whose unused entries are zero, so the count has to be right before the
  // entries mean anything.
  ASSERT_EQ(p->CSRCCount, 2);
  EXPECT_EQ(p->CSRC[0], 0x0au);
  EXPECT_EQ(p->CSRC[1], 0x0bu);
  EXPECT_EQ(p->ExtensionProfile, 0xbede);
  EXPECT_EQ(Bytes(p->ExtensionData.begin(), p->ExtensionData.end()), (Bytes{0x10, 0xaa, 0, 0}));
  EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), (Bytes{0xd5, 0xd5}));
}

// Twelve octets is the shortest packet accepted; MalformedHeaders holds the 11-octet neighbour.
TEST(Packet, EmptyPayloadIsValid) {
  const Bytes data = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  auto p = ParsePacket(data);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Payload.empty());
}

// Apart from the empty one, each row breaks a single rule. The first octet selects the path: 0x90
// sets the extension bit, 0xa0 the padding bit.
TEST(Packet, MalformedHeaders) {
  const std::vector<Bytes> bad = {
      {},
      {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0},                 // 11 octets
      {0x40, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},              // version 1
      {0x00, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},              // version 0
      {0x81, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // CC=1, CSRC truncated
      {0x90, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe},        // extension header truncated
      {0x90, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,               // extension says 2 words,
       0xbe, 0xde, 0x00, 0x02, 0, 0, 0, 0},                          //   has 1
      {0xa0, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},              // padding without octets
      {0xa0, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},        // padding count 0
      {0xa0, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0x03},  // padding 3 > 2 octets
  };
  for (const Bytes& data : bad) {
    EXPECT_FALSE(ParsePacket(data).has_value()) << testing::PrintToString(data);
  }
}

// The sequence number and timestamp have their high bits set, so a truncated or swapped write
// would show.
TEST(Packet, MarshalRoundTrips) {
  const Bytes payload = {1, 2, 3};
  // Exactly one 32-bit word, so marshalling adds no fill and the extension compares equal
  // afterwards.
  const Bytes ext = {9, 8, 7, 6};
  Packet p;
  p.Marker = true;
  p.PayloadType = 97;
  p.SequenceNumber = 65535;
  p.Timestamp = 0xfffffff0;
  p.SSRC = 42;
  p.CSRCCount = 1;
  p.CSRC[0] = 7;
  p.Extension = true;
  p.ExtensionProfile = 0x1000;
  p.ExtensionData = ext;
  p.Payload = payload;
  // Must outlive q, whose spans point into it.
  Bytes wire = MarshalPacket(p);
  auto q = ParsePacket(wire);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(q->Marker, p.Marker);
  EXPECT_EQ(q->PayloadType, p.PayloadType);
  EXPECT_EQ(q->SequenceNumber, p.SequenceNumber);
  EXPECT_EQ(q->Timestamp, p.Timestamp);
  EXPECT_EQ(q->SSRC, p.SSRC);
  EXPECT_EQ(q->CSRC[0], 7u);
  EXPECT_EQ(q->ExtensionProfile, 0x1000);
  EXPECT_EQ(Bytes(q->ExtensionData.begin(), q->ExtensionData.end()), ext);
  EXPECT_EQ(Bytes(q->Payload.begin(), q->Payload.end()), payload);
}

}  // namespace
}  // namespace rtp
