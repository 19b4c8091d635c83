/*
 * Pins the conversions between text and milliseconds for one instant, 1798898530000, written in
 * many ways, together with malformed texts that must give nullopt. The last test sets TZ for the
 * whole process and clears it at the end.
 */
#include "reader/internal/export/times.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace reader::exporter {
namespace {

TEST(TimesTest, ParsesWhatRequestsMaySay) {
  constexpr int64_t k = 1798898530000;  // 2027-01-02T14:02:10Z
  // An offset is subtracted to reach UTC: 15:02:10+01:00 and 13:32:10.1-00:30 both fall on
  // 14:02:10Z, the second with 100 ms on top.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2027-01-02T14:02:10Z", k},
      {"2027-01-02T14:02:10.250Z", k + 250},
      {"2027-01-02t14:02:10.5z", k + 500},
      {"2027-01-02T15:02:10+01:00", k},
      {"2027-01-02T13:32:10.1-00:30", k + 100},
      {"1798898530", k},
      {"1798898530.25", k + 250},
      {"2027-01-02T14:02:10", std::nullopt},  // no offset: not a point in time
      {"2027-13-02T14:02:10Z", std::nullopt},
      {"2027-01-02T14:02:10.Z", std::nullopt},
      {"2027-01-02T14:02:10Zjunk", std::nullopt},
      {"2027-01-02T14:02:10+1:00", std::nullopt},
      {"-5", std::nullopt},
      {"1e9", std::nullopt},
      {"nan", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseTime(text), want) << text;
}

TEST(TimesTest, Formats) {
  EXPECT_EQ(FormatTime(1798898530250), "2027-01-02T14:02:10.250Z");
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(CompactTime(1798898530250), "20270102T140210Z");
}

TEST(TimesTest, NamesAreLocalTime) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Berlin is an hour ahead of UTC in January, so 15:02:10 local is 14:02:10Z.
  EXPECT_EQ(NameTime("15-02-10_02-01-2027_videoFragment_7.ts"), 1798898530000);
  // The day precedes the month, so this is 2 July, two hours ahead of UTC.
  EXPECT_EQ(NameTime("16-02-10_02-07-2027_videoFragment_7.ts"), 1814536930000);  // summer time
  EXPECT_EQ(NameTime("15-02_02-01-2027"), std::nullopt);
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace reader::exporter
