#include "media/rtsp/timing.h"

#include <gtest/gtest.h>

namespace rtsp {
namespace {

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
  // 2^32 + 2^30 ticks in steps of 2^30 (always less than half a wrap apart).
  for (int i = 0; i < 5; ++i) {
    ts += 1u << 30;
    want += int64_t{1} << 30;
    ASSERT_EQ(t.PTS(0, 90000, ts), want);
  }
  EXPECT_GT(want, int64_t{1} << 32);
}

TEST(SessionTiming, OtherMediaWaitForSenderReports) {
  SessionTiming t(2);
  EXPECT_EQ(t.PTS(0, 90000, 50000), 0);           // video is the reference
  EXPECT_EQ(t.PTS(1, 8000, 7000), std::nullopt);  // audio: no reports yet
  // Video report: RTP 50000 at wall time 100 s. Audio report: RTP 7000 at 100.5 s.
  t.OnSenderReport(0, 100 * kNTPSecond, 50000);
  EXPECT_EQ(t.PTS(1, 8000, 7000), std::nullopt);  // only one side known
  t.OnSenderReport(1, 100 * kNTPSecond + kNTPSecond / 2, 7000);
  // The audio packet at RTP 7000 was sampled 0.5 s after the origin: 4000 ticks of 8 kHz.
  EXPECT_EQ(t.PTS(1, 8000, 7000), 4000);
  EXPECT_EQ(t.PTS(1, 8000, 7000 + 160), 4160);
  // Video goes on untouched.
  EXPECT_EQ(t.PTS(0, 90000, 50000 + 9000), 9000);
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
