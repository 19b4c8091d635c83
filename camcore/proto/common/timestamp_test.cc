/*
 * Pins the timestamp text in a fixed zone east of UTC, for one ordinary time and one at midnight.
 */
#include "camcore/proto/common/timestamp.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace camcore::common {
namespace {

TEST(TimestampTextTest, LocalTimeWithLeadingZeros) {
  setenv("TZ", "UTC-3", 1);  // POSIX sign: three hours east
  tzset();
  // 2025-04-01 11:05:00 UTC is 14:05:00 at +0300.
  auto t = std::chrono::sys_days{std::chrono::year{2025} / 4 / 1} + std::chrono::hours{11} +
           std::chrono::minutes{5};
  EXPECT_EQ(TimestampText(t), "14-05-00_01-04-2025");
  // Midnight UTC less three hours is 21:00 on 8 December, which at +0300 is midnight on the 9th
  // again.
  EXPECT_EQ(TimestampText(std::chrono::sys_days{std::chrono::year{2031} / 12 / 9} -
                          std::chrono::hours{3}),
            "00-00-00_09-12-2031");
}

}  // namespace
}  // namespace camcore::common
