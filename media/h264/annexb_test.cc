/*
 * Checks the splitting of Annex B streams into NAL units and of delimited streams into access
 * units. Inputs are literal bytes, and the returned views are copied so that whole results can be
 * compared at once.
 */
#include "media/h264/annexb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace h264 {
namespace {

using Bytes = std::vector<uint8_t>;

// Spans have no operator==, vectors do.
std::vector<Bytes> Copy(const std::vector<std::span<const uint8_t>>& units) {
  std::vector<Bytes> out;
  for (std::span<const uint8_t> u : units) out.emplace_back(u.begin(), u.end());
  return out;
}

// In the empty-unit row the second start code begins at offset 3, just where the first unit would
// start, so nothing is kept. 0 0 3 is no start code, so that unit stays whole.
TEST(AnnexBTest, SplitTable) {
  struct Case {
    const char* Name;
    Bytes Stream;
    std::vector<Bytes> Want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"no start code", {0x67, 0x42, 0x00}, {}},
      {"three-byte start codes",
       {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
       {{0x67, 0x42}, {0x68, 0xCE}}},
      {"four-byte start codes",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88},
       {{0x09, 0xF0}, {0x65, 0x88}}},
      {"bytes before the first start code", {0xAA, 0, 0, 1, 0x41, 0x9A}, {{0x41, 0x9A}}},
      {"trailing zero bytes", {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0}, {{0x41, 0x9A}}},
      {"empty unit between start codes", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {"emulation prevention stays", {0, 0, 1, 0x41, 0, 0, 3, 1, 0x80}, {{0x41, 0, 0, 3, 1, 0x80}}},
      {"start code at the very end", {0, 0, 1, 0x41, 0x9A, 0, 0, 1}, {{0x41, 0x9A}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Copy(SplitAnnexB(c.Stream)), c.Want) << c.Name;
}

// One group before any delimiter plus three delimiters make four, and the delimiter without
// content drops out, leaving three.
TEST(AnnexBTest, AccessUnitsAtDelimiters) {
  const Bytes stream = {0, 0, 0, 1, 0x67, 0x42,                       // before any delimiter
                        0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88,  // delimiter, IDR
                        0, 0, 0, 1, 0x09, 0xF0,                       // delimiter alone
                        0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9A};
  auto aus = SplitAccessUnits(stream);
  ASSERT_EQ(aus.size(), 3u);
  EXPECT_EQ(Copy(aus[0]), (std::vector<Bytes>{{0x67, 0x42}}));
  EXPECT_EQ(Copy(aus[1]), (std::vector<Bytes>{{0x65, 0x88}}));
  EXPECT_EQ(Copy(aus[2]), (std::vector<Bytes>{{0x06, 0x05}, {0x41, 0x9A}}));
}

}  // namespace
}  // namespace h264
