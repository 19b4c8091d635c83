/*
 * Checks both directions of file naming: making a run of names from one session's state and a
 * manual clock, then taking names apart again. The cases sit in tables. Rows of the first depend
 * on their order, since number and clock carry over from one to the next; rows of the second stand
 * alone.
 */
#include "camcore/proto/common/types.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace camcore::common {
namespace {

TEST(FileNameTest, SetNumNTimeAdvancesNumberAndStampsTime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // 2025-04-01 14:05:00 local time.
  support::ManualClock clock(std::chrono::sys_days{std::chrono::year{2025} / 4 / 1} +
                             std::chrono::hours{14} + std::chrono::minutes{5});
  // Starting at -1 makes the first name carry 0, and the stale TimeNow shows that each call
  // overwrites it.
  FileName name{.Path = "data/cam1/1920-1080",
                .TimeNow = "old",
                .Name = std::string(kFragmentName),
                .Number = -1,
                .Duration = 60,
                .CameraName = ""};
  struct Step {
    std::chrono::seconds Advance;
    const char* Format;
    const char* Want;
  } steps[] = {
      {std::chrono::seconds{0}, "tavex",
       "data/cam1/1920-1080/14-05-00_01-04-2025_videoFragment_0.tavex"},
      {std::chrono::seconds{60}, "tavex",
       "data/cam1/1920-1080/14-06-00_01-04-2025_videoFragment_1.tavex"},
      // Across midnight the date part changes; the extension is whatever is asked for.
      {std::chrono::hours{10}, "ts", "data/cam1/1920-1080/00-06-00_02-04-2025_videoFragment_2.ts"},
  };
  // Each advance is relative to the row above: 14:05 stays as it is, 60 seconds give 14:06, and
  // ten hours more give 00:06 on 2 April.
  for (const Step& s : steps) {
    clock.Advance(s.Advance);
    EXPECT_EQ(name.SetNumNTime(s.Format, clock), s.Want);
  }
  EXPECT_EQ(name.Number, 2);
  EXPECT_EQ(name.TimeNow, "00-06-00_02-04-2025");
  EXPECT_EQ(name.Path, "data/cam1/1920-1080");
  EXPECT_EQ(name.CameraName, "");
}

// Names as made, and the truncated and lying ones a directory may also hold.
TEST(FileNameTest, ParseFileNameTakesTheNumberOfFourPartNamesOnly) {
  struct Case {
    const char* Name;
    // A negative value can mark refusal because the parser refuses a leading minus, so no accepted
    // name yields one.
    int64_t Number;  // -1: refused
    const char* Error;
  } cases[] = {
      {"14-05-00_01-04-2025_videoFragment_7.tavex", 7, ""},
      {"14-05-00_01-04-2025_videoFragment_0.ts", 0, ""},
      {"14-05-00_01-04-2025_videoFragment_12", 12, ""},
      {"14-05-00_01-04-2025_videoFragment_9223372036854775807.ts", INT64_MAX, ""},
      {"14-05-00_01-04-2025_videoFragment_9223372036854775808.ts", -1,
       "file name \"14-05-00_01-04-2025_videoFragment_9223372036854775808.ts\": parsing "
       "\"9223372036854775808\": value out of range"},
      {"14-05-00_01-04-2025_videoFragment_-1.ts", -1,
       "file name \"14-05-00_01-04-2025_videoFragment_-1.ts\": parsing \"-1\": invalid syntax"},
      {"14-05-00_01-04-2025_videoFragment_.ts", -1,
       "file name \"14-05-00_01-04-2025_videoFragment_.ts\": parsing \"\": invalid syntax"},
      {"14-05-00_01-04-2025_videoFragment_7x.ts", -1,
       "file name \"14-05-00_01-04-2025_videoFragment_7x.ts\": parsing \"7x\": invalid syntax"},
      {"01-04-2025_videoFragment_7.ts", -1,
       "file name \"01-04-2025_videoFragment_7.ts\" does not have four parts"},
      {"a_b_c_d_7.ts", -1, "file name \"a_b_c_d_7.ts\" does not have four parts"},
      {"", -1, "file name \"\" does not have four parts"},
  };
  // Accepted rows are all compared with the same time and date below, so a row with other values
  // would need columns for them.
  for (const auto& c : cases) {
    auto got = ParseFileName(c.Name);
    if (c.Number < 0) {
      // ASSERT ends the whole test here, because the next line reads an error that only a refused
      // name has.
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Text(), c.Error);
      continue;
    }
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Text();
    EXPECT_EQ(got->Number, c.Number) << c.Name;
    EXPECT_EQ(got->Time, "14-05-00") << c.Name;
    EXPECT_EQ(got->Date, "01-04-2025") << c.Name;
  }
}

}  // namespace
}  // namespace camcore::common
