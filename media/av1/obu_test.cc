/*
 * Checks the OBU header parser and the leb128 functions against literal bytes. Tables cover the
 * accepted and the refused inputs, the latter by exact error text. A last test writes numbers and
 * reads them back, tying the writer, the size function and the reader together.
 */
#include "media/av1/obu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace av1 {
namespace {

TEST(ObuHeaderTest, Fields) {
  struct Case {
    std::vector<uint8_t> Bytes;
    ObuHeader Want;
  };
  const std::vector<Case> cases = {
      // 0 0001 0 0 0: sequence header, no extension, no size field
      {{0x08}, {1, false, false, 0, 0, 1}},
      // 0 0010 0 1 0: temporal delimiter with size field
      {{0x12, 0x00}, {2, false, true, 0, 0, 1}},
      // 0 0110 1 1 0, then temporal_id 5 (101), spatial_id 2 (10), reserved 000
      {{0x36, 0xB0}, {6, true, true, 5, 2, 2}},
      // reserved bit set is ignored; type 15 (padding)
      {{0x79}, {15, false, false, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    auto h = ParseObuHeader(c.Bytes);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->Type, c.Want.Type);
    EXPECT_EQ(h->ExtensionFlag, c.Want.ExtensionFlag);
    EXPECT_EQ(h->HasSizeField, c.Want.HasSizeField);
    EXPECT_EQ(h->TemporalID, c.Want.TemporalID);
    EXPECT_EQ(h->SpatialID, c.Want.SpatialID);
    EXPECT_EQ(h->Size, c.Want.Size);
  }
}

// 0x88 is a sequence header apart from its top bit, so the forbidden bit alone causes the refusal.
TEST(ObuHeaderTest, Unreadable) {
  struct Case {
    std::vector<uint8_t> Bytes;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {{}, "OBU header is missing"},
      {{0x88}, "OBU forbidden bit is set"},
      {{0x0C}, "OBU extension header is truncated"},  // extension flag, no second byte
  };
  for (const Case& c : cases) {
    auto h = ParseObuHeader(c.Bytes);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.Error);
  }
}

// Length counts the bytes consumed, not the shortest coding: 80 80 00 is zero in three bytes. The
// last two rows sit on the limits, the largest value allowed and the longest coding allowed.
TEST(Leb128Test, Values) {
  struct Case {
    std::vector<uint8_t> Bytes;
    uint64_t Value;
    size_t Length;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0, 1},
      {{0x7F}, 127, 1},
      {{0x80, 0x01}, 128, 2},
      {{0xE5, 0x8E, 0x26}, 624485, 3},
      {{0x05, 0xFF}, 5, 1},        // trailing bytes are not read
      {{0x80, 0x80, 0x00}, 0, 3},  // padded coding is allowed
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, 8},
  };
  for (const Case& c : cases) {
    auto v = ReadLeb128(c.Bytes);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Value, c.Value);
    EXPECT_EQ(v->Length, c.Length);
  }
}

// Eight continuation bytes are refused without looking at the ninth, although it would end the
// number. In the last row 0x10 << 28 is 2^32, one above the limit.
TEST(Leb128Test, Refused) {
  struct Case {
    std::vector<uint8_t> Bytes;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {{}, "LEB128 value is truncated"},
      {{0x80}, "LEB128 value is truncated"},
      {{0xFF, 0xFF, 0xFF}, "LEB128 value is truncated"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "LEB128 value is longer than 8 bytes"},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, "LEB128 value is larger than 2^32 - 1"},
  };
  for (const Case& c : cases) {
    auto v = ReadLeb128(c.Bytes);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.Error);
  }
}

TEST(Leb128Test, WriteReadsBack) {
  // The values lie on both sides of the length steps: 127 fits one byte and 128 needs two, 16383
  // fits two and 16384 needs three.
  for (uint64_t value : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 0xFFFFFFFFull}) {
    // The filler 0xAA has the continuation bit set, so a byte counted in n but not written cannot
    // pass for the end of the number.
    std::vector<uint8_t> out(kMaxLeb128Bytes, 0xAA);
    const size_t n = WriteLeb128(value, out);
    EXPECT_EQ(n, Leb128Size(value));
    auto v = ReadLeb128(std::span<const uint8_t>(out).first(n));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Value, value);
    EXPECT_EQ(v->Length, n);
  }
  // 32 bits in groups of seven need five bytes.
  EXPECT_EQ(Leb128Size(0xFFFFFFFF), 5u);
}

}  // namespace
}  // namespace av1
