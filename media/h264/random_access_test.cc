/*
 * Checks both IsRandomAccess overloads and RecoveryFrameCount against small hand-built NAL units.
 * Two helpers write the few fields the parser reads plus some filler, and one table pairs lists of
 * units with the expected answer. The direct calls at the end check the count itself, which the
 * table can't see.
 */
#include "media/h264/random_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/h264/bit_writer_testing.h"

namespace h264 {
namespace {

using Nalu = std::vector<uint8_t>;

// recovery_point SEI message (D.1.8) with the given count, after an optional user data message.
Nalu RecoverySei(uint32_t count, bool userDataFirst = false) {
  test::BitWriter w;
  if (userDataFirst) {
    w.Bits(5, 8).Bits(17, 8);  // user_data_unregistered, 17 bytes
    for (int i = 0; i < 17; ++i) w.Bits(0xA0 + i, 8);
  }
  // The payload has a writer of its own because its size goes out before its bytes. Count 3 takes
  // five bits, so with the four bits after it and the trailing bits it fills two bytes; count 0
  // fits in one.
  test::BitWriter payload;
  payload.UE(count).Flag(true).Flag(false).Bits(0, 2);  // exact_match, broken_link, slice groups
  payload.Trailing();  // bit_equal_to_one and alignment of the payload
  w.Bits(6, 8).Bits(payload.Rbsp().size(), 8);
  for (uint8_t b : payload.Rbsp()) w.Bits(b, 8);
  w.Trailing();
  return w.Nalu(0x06);
}

Nalu Slice(uint8_t header, uint32_t sliceType) {
  test::BitWriter w;
  // The check reads no further than slice_type; the values after it only fill the header.
  w.UE(0).UE(sliceType).UE(0).Bits(0x3C, 8).Trailing();
  return w.Nalu(header);
}

TEST(RandomAccessTest, Table) {
  const Nalu idr = Slice(0x65, 7);
  const Nalu i = Slice(0x61, 7);
  const Nalu iOther = Slice(0x41, 2);
  const Nalu si = Slice(0x41, 9);
  const Nalu p = Slice(0x41, 5);
  const Nalu b = Slice(0x01, 6);
  // Type 1, size 1, one payload byte, then 0x80: the parser has to skip the payload and stop at
  // the trailing bits.
  const Nalu picTiming = {0x06, 0x01, 0x01, 0x24, 0x80};
  struct Case {
    const char* Name;
    std::vector<Nalu> Au;
    bool Want;
  };
  const std::vector<Case> cases = {
      {"IDR", {idr}, true},
      {"IDR after other SEI", {picTiming, idr}, true},
      {"recovery point and I slice", {RecoverySei(0), i}, true},
      {"recovery point counting frames", {RecoverySei(3), i}, true},
      {"recovery point after user data", {RecoverySei(0, true), i}, true},
      {"recovery point, several I and SI slices", {RecoverySei(0), i, iOther, si}, true},
      {"recovery point and a P slice", {RecoverySei(0), p}, false},
      {"recovery point, I and P slices", {RecoverySei(0), i, p}, false},
      {"recovery point and a B slice", {RecoverySei(0), b}, false},
      {"I slice without recovery point", {picTiming, i}, false},
      {"recovery point alone", {RecoverySei(0)}, false},
      {"truncated SEI", {{0x06, 0x06}, i}, false},
      {"SEI size beyond the unit", {{0x06, 0x05, 0xF0, 0x00, 0x80}, i}, false},
      {"empty units", {{}, Nalu{}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRandomAccess(std::span<const Nalu>(c.Au)), c.Want) << c.Name;
    // These spans borrow the bytes of c.Au, so the second overload sees the same units.
    std::vector<std::span<const uint8_t>> spans(c.Au.begin(), c.Au.end());
    EXPECT_EQ(IsRandomAccess(spans), c.Want) << c.Name;
  }
  EXPECT_EQ(RecoveryFrameCount(RecoverySei(3)), 3u);
  // Zero is a valid count and must stay distinct from nullopt, which means no recovery point.
  EXPECT_EQ(RecoveryFrameCount(RecoverySei(0, true)), 0u);
  EXPECT_EQ(RecoveryFrameCount(picTiming), std::nullopt);
  EXPECT_EQ(RecoveryFrameCount(i), std::nullopt);
}

}  // namespace
}  // namespace h264
