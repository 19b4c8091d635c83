/*
 * Checks duration formatting, the stoppable sleep, the split between wall and monotonic time, and
 * minute boundaries. Apart from one system-clock sleep that is stopped beforehand, time passes
 * only on a ManualClock, so simulated minutes need no waiting. The ticker cases share a helper
 * that steps and advances the clock, polls the ticker and returns the tick times.
 */
#include "support/clock.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::chrono;

// Once a larger unit is present the smaller ones are written even when zero, so 3600 s is
// "1h0m0s"; below one second the unit follows the size, so 1500 µs is "1.5ms".
TEST(FormatDurationTest, HoursMinutesSecondsWithUnitLetters) {
  struct Case {
    Clock::Duration D;
    const char* Want;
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
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.D), c.Want);
}

TEST(ClockTest, SleepEndsEarlyWhenStopped) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SystemClock().SleepFor(hours{1}, stop.get_token()));
  ManualClock manual(Clock::TimePoint{});
  std::stop_source go;
  // No stop comes, so the inherited overload calls the one-argument SleepFor, which adds 5 s to
  // slept_.
  EXPECT_TRUE(manual.SleepFor(seconds{5}, go.get_token()));
  EXPECT_EQ(manual.Slept(), seconds{5});
}

TEST(ClockTest, ManualStepMovesOnlyTheWallClock) {
  ManualClock clock(Clock::TimePoint{} + hours{1});
  auto mono = clock.Monotonic();
  clock.Step(-minutes{5});
  EXPECT_EQ(clock.Now(), Clock::TimePoint{} + minutes{55});
  EXPECT_EQ(clock.Monotonic(), mono);
  clock.Advance(seconds{2});
  EXPECT_EQ(clock.Monotonic() - mono, seconds{2});
  EXPECT_EQ(clock.Slept(), seconds{2});
}

TEST(NextBoundaryTest, StrictlyAfterTheGivenTime) {
  const auto day = sys_days{year{2025} / 4 / 1};
  // Thirty seconds before the epoch must give the epoch itself: dividing with truncation toward
  // zero and adding a period would give 60 s after it.
  struct Case {
    Clock::TimePoint T, Want;
  } cases[] = {
      {day + hours{12} + seconds{59} + milliseconds{500}, day + hours{12} + minutes{1}},
      {day + hours{12} + minutes{1}, day + hours{12} + minutes{2}},  // on a boundary: the next one
      {Clock::TimePoint{} - seconds{30}, Clock::TimePoint{}},        // before the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(NextBoundary(c.T, minutes{1}), c.Want);
}

// Polls a ticker once a second of monotonic time for a run and returns the wall times of the
// ticks, as hh:mm:ss. At the given seconds of the run, the wall clock is set by the given amount.
std::vector<std::string> Ticks(int runSeconds, std::vector<std::pair<int, Clock::Duration>> steps,
                               Clock::Duration pollEvery = seconds{1}) {
  ManualClock clock(sys_days{year{2025} / 4 / 1} + hours{14} + minutes{5} + seconds{10});
  PeriodTicker ticker(minutes{1}, clock.Now(), clock.Monotonic());
  std::vector<std::string> out;
  for (auto t = Clock::Duration::zero(); t < seconds{runSeconds}; t += pollEvery) {
    for (const auto& [at, by] : steps) {
      // The half-open window applies a step in a single poll even when polls are minutes apart. It
      // comes before the advance, so Due sees the jump and the elapsed time in one look.
      if (seconds{at} >= t && seconds{at} < t + pollEvery) clock.Step(by);
    }
    clock.Advance(pollEvery);
    if (!ticker.Due(clock.Now(), clock.Monotonic())) continue;
    auto s = duration_cast<seconds>(clock.Now().time_since_epoch()).count() % 86400;
    out.push_back(fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60));
  }
  return out;
}

TEST(PeriodTickerTest, OneTickPerBoundaryOfTheCurrentWallTime) {
  using V = std::vector<std::string>;
  // Runs start at 14:05:10. In the case across a boundary the clock reads 14:05:55 after 45 s and
  // is set to 14:06:25, so 14:06:00 is not ticked and 14:07:00 comes next. With three-minute polls
  // the first look is at 14:08:10, past three boundaries, yet gives one tick.
  struct Case {
    const char* Name;
    int Run;
    std::vector<std::pair<int, Clock::Duration>> Steps;
    Clock::Duration Poll;
    V Want;
  } cases[] = {
      {"steady", 180, {}, seconds{1}, V{"14:06:00", "14:07:00", "14:08:00"}},
      {"forward 1 h: no catching up", 150, {{20, hours{1}}}, seconds{1}, V{"15:06:00", "15:07:00"}},
      {"back 5 min: the next boundary of the new time",
       150,
       {{20, -minutes{5}}},
       seconds{1},
       V{"14:01:00", "14:02:00"}},
      {"back 1 h", 90, {{20, -hours{1}}}, seconds{1}, V{"13:06:00"}},
      {"forward across a boundary", 90, {{45, seconds{30}}}, seconds{1}, V{"14:07:00"}},
      {"a small correction is no step",
       120,
       {{40, milliseconds{300}}},
       seconds{1},
       V{"14:06:00", "14:07:00"}},
      {"a task late by minutes ticks once", 300, {}, minutes{3}, V{"14:08:10", "14:11:10"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ticks(c.Run, c.Steps, c.Poll), c.Want) << c.Name;
}

}  // namespace
}  // namespace support
