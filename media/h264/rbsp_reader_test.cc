/*
 * Checks RbspReader against hand-made byte strings and against codes written by test::BitWriter.
 * The tests cover Exp-Golomb codes, fixed-width fields, removal of the 03 byte after two zeros,
 * and reads past the end. Each of them also looks at Overrun(), since a returned zero alone cannot
 * tell real data from a missing tail.
 */
#include "media/h264/rbsp_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/h264/bit_writer_testing.h"

namespace h264 {
namespace {

TEST(RbspReaderTest, ExpGolombTable) {
  // 9.1, Table 9-2: bit strings and their ue(v) and se(v) values.
  struct Case {
    uint32_t Ue;
    int32_t Se;
  };
  const std::vector<Case> cases = {
      {0, 0}, {1, 1},      {2, -1},    {3, 2},         {4, -2},
      {7, 4}, {254, -127}, {255, 128}, {65535, 32768}, {0xFFFFFFFEu, -2147483647},
  };
  test::BitWriter w;
  for (const Case& c : cases) w.UE(c.Ue);
  // The codes are written twice because one bit string serves both readings: the first pass is
  // read as ue(v), the second as se(v). Even code 254 maps to -127, odd code 255 to 128.
  for (const Case& c : cases) w.UE(c.Ue);
  w.Trailing();
  RbspReader r(w.Rbsp());
  for (const Case& c : cases) EXPECT_EQ(r.ReadUE(), c.Ue);
  for (const Case& c : cases) EXPECT_EQ(r.ReadSE(), c.Se) << "code " << c.Ue;
  EXPECT_FALSE(r.Overrun());
}

TEST(RbspReaderTest, FixedWidthFields) {
  const std::vector<uint8_t> bytes = {0xA5, 0x0F, 0xDE, 0xAD, 0xBE, 0xEF, 0x80};
  RbspReader r(bytes);
  EXPECT_EQ(r.ReadBit(), 1u);
  EXPECT_EQ(r.ReadBits(3), 0b010u);
  EXPECT_EQ(r.ReadBits(4), 0b0101u);
  EXPECT_EQ(r.ReadBits(4), 0u);
  // Drops the low half of 0x0F, so the 32-bit read below starts on a byte boundary.
  r.SkipBits(4);
  EXPECT_EQ(r.ReadBits(32), 0xDEADBEEFu);
  EXPECT_TRUE(r.ReadFlag());
  EXPECT_EQ(r.ReadBits(0), 0u);
  EXPECT_FALSE(r.Overrun());
}

TEST(RbspReaderTest, EmulationPreventionRemoved) {
  struct Case {
    std::vector<uint8_t> Raw;
    std::vector<uint8_t> Rbsp;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0x00, 0x03, 0x00}, {0x00, 0x03, 0x00}},  // one zero only: data
      {{0x00, 0x00, 0x03}, {0x00, 0x00}},        // at the very end
      {{0x12, 0x00, 0x00, 0x03, 0x03}, {0x12, 0x00, 0x00, 0x03}},
  };
  for (const Case& c : cases) {
    RbspReader r(c.Raw);
    for (uint8_t want : c.Rbsp) EXPECT_EQ(r.ReadBits(8), want);
    EXPECT_FALSE(r.Overrun());
    // One more bit must overrun, which shows that no removed 03 byte was left in the output.
    r.ReadBit();
    EXPECT_TRUE(r.Overrun()) << "more bytes than expected";
  }
}

TEST(RbspReaderTest, OverrunIsStickyAndYieldsZero) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  // Leading zeros without an end, a code longer than 32 bits, a suffix cut short.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"zeros", {0x00, 0x00}},
      {"33 leading zeros", {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
      {"cut suffix", {0x00, 0x10}},
  };
  for (const Case& c : cases) {
    RbspReader r(c.Bytes);
    EXPECT_EQ(r.ReadUE(), 0u) << c.Name;
    EXPECT_TRUE(r.Overrun()) << c.Name;
    // Later reads must stay at zero and keep the mark, so that one check after a group of fields
    // is enough.
    EXPECT_EQ(r.ReadBits(8), 0u) << c.Name;
    EXPECT_TRUE(r.Overrun()) << c.Name;
  }
}

}  // namespace
}  // namespace h264
