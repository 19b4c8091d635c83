#include "camcore/proto/common/types.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(FileNameTest, SetNumNTimeAdvancesNumberAndStampsTime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // 2025-04-01 14:05:00 local time.
  support::ManualClock clock(std::chrono::sys_days{std::chrono::year{2025} / 4 / 1} +
                             std::chrono::hours{14} + std::chrono::minutes{5});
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
  for (const Step& s : steps) {
    clock.Advance(s.Advance);
    EXPECT_EQ(name.SetNumNTime(s.Format, clock), s.Want);
  }
  EXPECT_EQ(name.Number, 2);
  EXPECT_EQ(name.TimeNow, "00-06-00_02-04-2025");
  EXPECT_EQ(name.Path, "data/cam1/1920-1080");
  EXPECT_EQ(name.CameraName, "");
}

}  // namespace
}  // namespace common
