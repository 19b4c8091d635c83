#include "media/rtsp/timing.h"

#include <gtest/gtest.h>

namespace rtsp {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kNTPSecond = uint64_t{1} << 32;

TEST(SessionTiming, FirstTimedPacketIsTheOrigin) {
  SessionTiming t(1);
  EXPECT_EQ(t.PTS(0, 90000, 1000), 0);
  EXPECT_EQ(t.PTS(0, 90000, 1000 + 3000), 3000);
  // Reordered before the origin: negative.
  EXPECT_EQ(t.PTS(0, 90000, 1000 - 3000), -3000);
}

TEST(SessionTiming, UnwrapsAcrossTheWrap) {
  SessionTiming t(1);
  uint32_t start = 0xffffffff - 4499;
  EXPECT_EQ(t.PTS(0, 90000, start), 0);
  // 60 s of 90 kHz steps, crossing 2^32 after 4500 ticks.
  int64_t want = 0;
  uint32_t ts = start;
  for (int i = 0; i < 1800; ++i) {
    ts += 3000;
    want += 3000;
    ASSERT_EQ(t.PTS(0, 90000, ts), want) << i;
  }
  EXPECT_EQ(want, 60 * 90000);
}

TEST(SessionTiming, CountsBeyondOneWrap) {
  SessionTiming t(1);
  EXPECT_EQ(t.PTS(0, 90000, 0), 0);
  int64_t want = 0;
  uint32_t ts = 0;
  // 2^32 + 2^30 ticks in steps of 9 s, the longest a stream may pause without a restart.
  constexpr uint32_t kStep = 9 * 90000;
  while (want <= (int64_t{1} << 32) + (int64_t{1} << 30)) {
    ts += kStep;
    want += kStep;
    ASSERT_EQ(t.PTS(0, 90000, ts), want);
  }
}

struct StepCase {
  const char* Name;
  uint32_t Ssrc;  // of the packet after the step
  int64_t Step;   // of its timestamp, in ticks
  int64_t Want;   // its time
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.Name; }

class SessionTimingSteps : public testing::TestWithParam<StepCase> {};

// Three pictures 3600 ticks apart (25 fps), then a step; the picture after it continues.
TEST_P(SessionTimingSteps, RestartedStreamsGoOnOneFrameLater) {
  const auto& c = GetParam();
  SessionTiming t(1);
  const uint32_t t0 = 0xfffff000;  // the step may cross the wrap
  for (int64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(t.PTS(0, 90000, t0 + static_cast<uint32_t>(i * 3600), 7), i * 3600);
  }
  uint32_t after = t0 + 7200 + static_cast<uint32_t>(c.Step);
  EXPECT_EQ(t.PTS(0, 90000, after, c.Ssrc), c.Want);
  EXPECT_EQ(t.PTS(0, 90000, after + 3600, c.Ssrc), c.Want + 3600);
  // The timestamp before the latest keeps its time: a unit completed late is timed by it.
  EXPECT_EQ(t.PTS(0, 90000, after, c.Ssrc), c.Want);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SessionTimingSteps,
    testing::Values(StepCase{"NewSSRC", 8, 123456789, 10800},
                    StepCase{"BackHours", 7, -int64_t{90000} * 11880, 10800},  // 3.3 h
                    StepCase{"ForwardHour", 7, int64_t{90000} * 3600, 10800},
                    StepCase{"ForwardPause", 7, int64_t{90000} * 9, 7200 + 90000 * 9},
                    // Pictures sent before the ones they follow in presentation order.
                    StepCase{"BFrameBack", 7, -7200, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// Until both reports are there, audio goes where it arrived on the video's time line; then it
// moves to where the reports put it, a millisecond a packet, never backwards or by a jump.
TEST(SessionTiming, OtherMediaArePlacedByArrivalThenByTheReports) {
  SessionTiming t(2);
  const SessionTiming::Arrival at0{};
  EXPECT_EQ(t.PTS(0, 90000, 50000, 1, at0), 0);  // video is the reference
  // Audio 200 ms later: 0.2 s of 8 kHz, then by its own timestamps.
  EXPECT_EQ(t.PTS(1, 8000, 7000, 2, at0 + 200ms), 1600);
  EXPECT_EQ(t.PTS(1, 8000, 7160, 2, at0 + 220ms), 1760);
  // Video report: RTP 50000 at wall time 100 s. Audio report: RTP 7000 at 100.5 s. Only one
  // side known changes nothing.
  t.OnSenderReport(0, 100 * kNTPSecond, 50000);
  EXPECT_EQ(t.PTS(1, 8000, 7320, 2, at0 + 240ms), 1920);
  t.OnSenderReport(1, 100 * kNTPSecond + kNTPSecond / 2, 7000);
  // The reports put RTP 7000 at 0.5 s (4000 ticks): 2400 ticks later than its arrival did.
  int64_t last = 1920;
  uint32_t rtp = 7320;
  int steps = 0;
  for (; steps < 400 && last != 4000 + (rtp - 7000); ++steps) {
    rtp += 160;
    auto got = t.PTS(1, 8000, rtp, 2, at0 + 240ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got - last, 160 + 8) << steps;  // a packet of 20 ms, and 1 ms towards the reports
    last = *got;
  }
  EXPECT_EQ(steps, 300);
  EXPECT_EQ(t.PTS(1, 8000, rtp + 160, 2, at0), 4000 + (rtp + 160 - 7000));  // aligned: stays
  // Video goes on untouched.
  EXPECT_EQ(t.PTS(0, 90000, 50000 + 9000, 1, at0), 9000);
}

TEST(SessionTiming, OriginBeforeTheReferenceReport) {
  SessionTiming t(2);
  EXPECT_EQ(t.PTS(0, 90000, 0), 0);
  EXPECT_EQ(t.PTS(0, 90000, 180000), 180000);  // 2 s later
  // Reports arrive 2 s into the session; both media sampled at the same wall instant.
  t.OnSenderReport(0, 10 * kNTPSecond, 180000);
  t.OnSenderReport(1, 10 * kNTPSecond, 123456);
  EXPECT_EQ(t.PTS(1, 8000, 123456), 16000);  // 2 s of 8 kHz
}

TEST(SessionTiming, ResetStartsOver) {
  SessionTiming t(1);
  EXPECT_EQ(t.PTS(0, 90000, 1000), 0);
  t.Reset(1);
  EXPECT_EQ(t.PTS(0, 90000, 5000), 0);
  EXPECT_EQ(t.PTS(5, 90000, 5000), std::nullopt);
  EXPECT_EQ(t.PTS(0, 0, 5000), std::nullopt);
}

}  // namespace
}  // namespace rtsp
