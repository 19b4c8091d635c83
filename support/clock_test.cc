#include "support/clock.h"

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::chrono;

TEST(FormatDurationTest, HoursMinutesSecondsWithUnitLetters) {
  struct Case {
    Clock::Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds{0}, "0s"},
      {milliseconds{37'500}, "37.5s"},
      {seconds{60}, "1m0s"},
      {seconds{3600}, "1h0m0s"},
      {seconds{3723} + milliseconds{4}, "1h2m3.004s"},
      {milliseconds{500}, "500ms"},
      {microseconds{1500}, "1.5ms"},
      {nanoseconds{1500}, "1.5µs"},
      {nanoseconds{7}, "7ns"},
      {nanoseconds{-1'500'000'000}, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(ClockTest, SleepEndsEarlyWhenStopped) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SystemClock().SleepFor(hours{1}, stop.get_token()));
  ManualClock manual(Clock::TimePoint{});
  std::stop_source go;
  EXPECT_TRUE(manual.SleepFor(seconds{5}, go.get_token()));
  EXPECT_EQ(manual.Slept(), seconds{5});
}

}  // namespace
}  // namespace support
