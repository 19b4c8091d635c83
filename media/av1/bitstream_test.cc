/*
 * Runs hand-written OBUs and temporal units through parsing, random-access detection and the
 * low-overhead writer and splitter. Most tests walk a table whose rows pair input bytes with the
 * expected parts, flag, output or exact error text. The writer tests also check what happens to
 * the caller's buffer, and the round trip feeds the writer's output to the splitter and compares
 * the result with the input as ParseObu sees both.
 */
#include "media/av1/bitstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace av1 {
namespace {

using Bytes = std::vector<uint8_t>;
using Unit = std::vector<Bytes>;

// The bytes of obu_size belong to neither view. In the padded row 0x81 0x00 decodes to 1 over two
// bytes, so the payload starts at offset 3 while Header stays one byte long.
TEST(ParseObuTest, Parts) {
  struct Case {
    Bytes Obu;
    size_t Header;
    Bytes Payload;
  };
  const std::vector<Case> cases = {
      {{0x30, 0xAA, 0xBB}, 1, {0xAA, 0xBB}},        // frame, no size field
      {{0x32, 0x02, 0xAA, 0xBB}, 1, {0xAA, 0xBB}},  // frame, obu_size 2
      {{0x36, 0x20, 0x01, 0xCC}, 2, {0xCC}},        // extension header, obu_size 1
      {{0x12, 0x00}, 1, {}},                        // temporal delimiter, obu_size 0
      {{0x10}, 1, {}},                              // temporal delimiter, no size field
      {{0x32, 0x81, 0x00, 0xDD}, 1, {0xDD}},        // obu_size 1 in a padded leb128
  };
  for (const Case& c : cases) {
    auto obu = ParseObu(c.Obu);
    ASSERT_TRUE(obu) << obu.error().Text();
    EXPECT_EQ(obu->Header.size(), c.Header);
    EXPECT_EQ(Bytes(obu->Payload.begin(), obu->Payload.end()), c.Payload);
  }
}

// The two long sizes fail at different steps. FF FF FF FF 0F is 2^32 - 1, which ReadLeb128
// accepts, so the comparison with the remaining bytes refuses it; 80 80 80 80 10 is 2^32 and is
// refused while it is being read.
TEST(ParseObuTest, TruncatedAndLying) {
  struct Case {
    Bytes Obu;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {{}, "OBU header is missing"},
      {{0xB0, 0x00}, "OBU forbidden bit is set"},
      {{0x34}, "OBU extension header is truncated"},
      {{0x32}, "LEB128 value is truncated"},  // size field flag, no obu_size
      {{0x32, 0x80}, "LEB128 value is truncated"},
      {{0x32, 0x03, 0xAA, 0xBB}, "OBU size is larger than the bytes that follow"},
      {{0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "OBU size is larger than the bytes that follow"},
      {{0x32, 0x01, 0xAA, 0xBB}, "OBU size is smaller than the bytes that follow"},
      {{0x32, 0x80, 0x80, 0x80, 0x80, 0x10}, "LEB128 value is larger than 2^32 - 1"},
  };
  for (const Case& c : cases) {
    auto obu = ParseObu(c.Obu);
    ASSERT_FALSE(obu);
    EXPECT_EQ(obu.error().Text(), c.Error);
  }
}

// Only the first header is parsed: 0x08 >> 3 gives type 1, a sequence header. A sequence header
// further back does not count.
TEST(IsRandomAccessTest, FirstObuDecides) {
  struct Case {
    Unit Tu;
    bool Want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{0x08, 0x00}, {0x30, 0x01}}, true},   // sequence header first
      {{{0x0A, 0x00}}, true},                 // sequence header with obu_size
      {{{0x30, 0x01}, {0x08, 0x00}}, false},  // frame first
      {{{0x10}, {0x08, 0x00}}, false},        // temporal delimiter first
      {{{}, {0x08, 0x00}}, false},            // empty first OBU
      {{{0x88}}, false},                      // forbidden bit
      {{{0x0C}}, false},                      // truncated extension
  };
  for (const Case& c : cases) EXPECT_EQ(IsRandomAccess(c.Tu), c.Want);
}

TEST(WriteLowOverheadTest, AddsMissingSizeFields) {
  struct Case {
    const char* Name;
    Unit Tu;
    Bytes Want;
  };
  Bytes big(200, 0x5A);
  // 200 & 0x7F is 0x48, which becomes 0xC8 with the continuation bit, and 200 >> 7 leaves 0x01.
  // The header 0x30 becomes 0x32 once the size flag is set.
  Bytes bigWant = {0x32, 0xC8, 0x01};  // obu_size 200 takes two bytes
  bigWant.insert(bigWant.end(), big.begin(), big.end());
  Bytes bigObu = {0x30};
  bigObu.insert(bigObu.end(), big.begin(), big.end());
  const std::vector<Case> cases = {
      {"empty unit", {}, {}},
      {"sequence header and frame",
       {{0x08, 0x11, 0x22}, {0x30, 0x33}},
       {0x0A, 0x02, 0x11, 0x22, 0x32, 0x01, 0x33}},
      {"size field kept, padded leb128 shortened", {{0x32, 0x81, 0x00, 0x44}}, {0x32, 0x01, 0x44}},
      {"extension header kept", {{0x34, 0x28, 0x55}}, {0x36, 0x28, 0x01, 0x55}},
      {"empty payload", {{0x10}}, {0x12, 0x00}},
      {"two-byte obu_size", {bigObu}, bigWant},
  };
  for (const Case& c : cases) {
    // The stale byte shows that old content is replaced, even by the empty unit, which must leave
    // nothing.
    Bytes out = {0xEE};
    ASSERT_TRUE(WriteLowOverhead(c.Tu, out)) << c.Name;
    EXPECT_EQ(out, c.Want) << c.Name;
    // WriteLowOverhead sizes its buffer with this function, so the two must agree to the byte.
    auto size = LowOverheadSize(c.Tu);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, c.Want.size()) << c.Name;
  }
}

TEST(WriteLowOverheadTest, BadObuGivesItsErrorAndNoBytes) {
  // The second OBU claims five payload bytes but has one. The first is well formed, yet none of it
  // may reach out, because the whole unit is measured before any byte is written.
  const Unit tu = {{0x08, 0x11}, {0x32, 0x05, 0x00}, {0x30}};
  Bytes out = {0x01, 0x02};
  auto st = WriteLowOverhead(tu, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "OBU size is larger than the bytes that follow");
  EXPECT_TRUE(out.empty());
  const Unit unreadable = {{0x08, 0x11}, {}};
  st = WriteLowOverhead(unreadable, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "OBU header is missing");
}

TEST(WriteLowOverheadTest, ReusedBufferKeepsItsMemory) {
  const Unit tu = {{0x08, 0x11, 0x22}, {0x30, 0x33, 0x44, 0x55}};
  Bytes out;
  ASSERT_TRUE(WriteLowOverhead(tu, out));
  // The unit takes 4 + 5 = 9 bytes each time. Clearing and resizing within the capacity must not
  // reallocate, so the address has to stay the same.
  const uint8_t* data = out.data();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteLowOverhead(tu, out));
    EXPECT_EQ(out.data(), data);
  }
}

// Types and payloads are compared, not raw bytes, since the writer adds size fields: {0x10} comes
// back as {0x12, 0x00}.
TEST(SplitLowOverheadTest, RoundTrip) {
  const Unit tu = {{0x10}, {0x08, 0x11, 0x22}, {0x34, 0x28, 0x55}};
  Bytes stream;
  ASSERT_TRUE(WriteLowOverhead(tu, stream));
  auto obus = SplitLowOverhead(stream);
  ASSERT_TRUE(obus) << obus.error().Text();
  ASSERT_EQ(obus->size(), tu.size());
  for (size_t i = 0; i < tu.size(); ++i) {
    auto back = ParseObu((*obus)[i]);
    auto orig = ParseObu(tu[i]);
    ASSERT_TRUE(back && orig);
    EXPECT_EQ(back->Type, orig->Type);
    EXPECT_EQ(Bytes(back->Payload.begin(), back->Payload.end()),
              Bytes(orig->Payload.begin(), orig->Payload.end()));
  }
}

// Every stream opens with a valid two-byte temporal delimiter, so the error comes from the second
// OBU and must fail the whole call instead of returning the first OBU alone.
TEST(SplitLowOverheadTest, Refused) {
  struct Case {
    Bytes Stream;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {{0x12, 0x00, 0x30, 0x01}, "OBU without a size field in a low-overhead bitstream"},
      {{0x12, 0x00, 0x32, 0x04, 0x01}, "OBU size is larger than the bytes that follow"},
      {{0x12, 0x00, 0x32}, "LEB128 value is truncated"},
      {{0x12, 0x00, 0x80}, "OBU forbidden bit is set"},
  };
  for (const Case& c : cases) {
    auto obus = SplitLowOverhead(c.Stream);
    ASSERT_FALSE(obus);
    EXPECT_EQ(obus.error().Text(), c.Error);
  }
  // An empty stream is a success with no OBUs, not an error.
  auto none = SplitLowOverhead({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace av1
