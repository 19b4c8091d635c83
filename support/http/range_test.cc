/*
 * Runs ResolveRange over a table of headers against a body of 100 bytes, then once against an
 * empty body. The rows cover parts, ranges cut to the body, unsatisfiable ranges and headers that
 * are ignored.
 */
#include "support/http/range.h"

#include <gtest/gtest.h>

namespace support::http {
namespace {

TEST(ResolveRange, AgainstABodyOfHundredBytes) {
  struct Case {
    std::optional<std::string_view> Header;
    RangeAnswer::Outcome Kind;
    uint64_t First, Length;
  };
  const Case cases[] = {
      {std::nullopt, RangeAnswer::kWhole, 0, 0},
      {"bytes=0-9", RangeAnswer::kPart, 0, 10},
      {"bytes=10-10", RangeAnswer::kPart, 10, 1},
      {"bytes=90-", RangeAnswer::kPart, 90, 10},
      {"bytes=90-500", RangeAnswer::kPart, 90, 10},  // last cut to the body
      {"bytes=-5", RangeAnswer::kPart, 95, 5},
      {"bytes=-500", RangeAnswer::kPart, 0, 100},
      {"Bytes = 1-2 ", RangeAnswer::kPart, 1, 2},
      {"bytes=100-", RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=-0", RangeAnswer::kUnsatisfiable, 0, 0},
      // Ignored: the whole body.
      {"bytes=5-1", RangeAnswer::kWhole, 0, 0},
      {"bytes=0-1,5-6", RangeAnswer::kWhole, 0, 0},
      {"items=0-1", RangeAnswer::kWhole, 0, 0},
      {"bytes=a-b", RangeAnswer::kWhole, 0, 0},
      {"bytes=-", RangeAnswer::kWhole, 0, 0},
      {"bytes=+1-2", RangeAnswer::kWhole, 0, 0},
      {"bytes=99999999999999999999-", RangeAnswer::kWhole, 0, 0},
      {"", RangeAnswer::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    RangeAnswer a = ResolveRange(c.Header, 100);
    // A missing header and an empty one are separate rows, so failures show the missing one as
    // "(none)".
    std::string name(c.Header.value_or("(none)"));
    EXPECT_EQ(a.Kind, c.Kind) << name;
    // First and Length are compared for parts alone; the zeros in the other rows are not checked.
    if (c.Kind == RangeAnswer::kPart) {
      EXPECT_EQ(a.Part.First, c.First) << name;
      EXPECT_EQ(a.Part.Length, c.Length) << name;
    }
  }
  // An empty body has no byte 0, so even the range that starts there cannot be satisfied.
  EXPECT_EQ(ResolveRange("bytes=0-", 0).Kind, RangeAnswer::kUnsatisfiable);
}

}  // namespace
}  // namespace support::http
