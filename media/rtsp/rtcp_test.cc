#include "media/rtsp/rtcp.h"

#include <gtest/gtest.h>

#include "media/rtsp/rtp_packet.h"

namespace rtsp {
namespace {

TEST(ParseRTCP, SenderReportAndBye) {
  // SR: V=2, PT=200, length 6; SSRC 0x01020304; NTP 0x0000000A.80000000; RTP 90000; counts.
  std::vector<uint8_t> in = {0x80, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0, 10, 0x80, 0, 0, 0, 0, 1, 0x5f,
                             0x90, 0, 0, 0, 5, 0, 0, 1, 0,
                             // BYE: V=2, SC=1, PT=203, length 1
                             0x81, 203, 0, 1, 1, 2, 3, 4};
  RTCPInfo info = ParseRTCP(in);
  ASSERT_EQ(info.SenderReports.size(), 1u);
  EXPECT_EQ(info.SenderReports[0].SSRC, 0x01020304u);
  EXPECT_EQ(info.SenderReports[0].NTPTime, (uint64_t{10} << 32) | 0x80000000u);
  EXPECT_EQ(info.SenderReports[0].RTPTime, 90000u);
  EXPECT_EQ(info.SenderReports[0].PacketCount, 5u);
  EXPECT_TRUE(info.Bye);
}

TEST(ParseRTCP, TruncatedAndLyingLengthsStopTheWalk) {
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80},
      {0x80, 200, 0, 6, 1, 2, 3, 4},        // says 28 bytes, has 8
      {0x80, 200, 0xff, 0xff, 0, 0, 0, 0},  // lying length
      {0x40, 200, 0, 0},                    // wrong version
      {0x80, 200, 0, 0},                    // SR too short for sender info
  };
  for (const auto& in : bad) {
    RTCPInfo info = ParseRTCP(in);
    EXPECT_TRUE(info.SenderReports.empty());
    EXPECT_FALSE(info.Bye);
  }
}

TEST(ReceiverStats, ReportCountsLoss) {
  ReceiverStats s;
  auto now = ReceiverStats::Clock::now();
  EXPECT_TRUE(s.BuildReport(1, "me", now).empty());
  for (uint16_t seq : {100, 101, 103, 104}) s.OnRTP(seq, seq * 3000u, 0xaabbccdd, 90000, now);
  std::vector<uint8_t> rr = s.BuildReport(0x11223344, "me", now);
  ASSERT_GE(rr.size(), 32u + 12u);
  EXPECT_EQ(rr[0], 0x81);
  EXPECT_EQ(rr[1], 201);
  EXPECT_EQ((rr[2] << 8 | rr[3]), 7);
  // Report block: source SSRC, fraction lost 1/5 (51/256), cumulative lost 1, highest 104.
  EXPECT_EQ(rr[8], 0xaa);
  EXPECT_EQ(rr[12], 51);
  EXPECT_EQ(rr[15], 1);
  EXPECT_EQ(rr[19], 104);
  // SDES follows, padded to whole words.
  EXPECT_EQ(rr[32], 0x81);
  EXPECT_EQ(rr[33], 202);
  EXPECT_EQ(rr.size() % 4, 0u);
  RTCPInfo back = ParseRTCP(rr);
  EXPECT_TRUE(back.SenderReports.empty());
}

// Totals carry over a change of source and across a sequence wrap; a duplicate does not hide
// a loss.
TEST(ReceiverStats, TotalsOverSources) {
  ReceiverStats s;
  auto now = ReceiverStats::Clock::now();
  EXPECT_EQ(s.Expected(), 0u);
  EXPECT_EQ(s.Lost(), 0u);
  for (uint16_t seq : {65533, 65534, 0, 1, 1}) s.OnRTP(seq, 0, 7, 90000, now);  // 65535 lost
  EXPECT_EQ(s.Expected(), 5u);
  EXPECT_EQ(s.Lost(), 0u);  // four received plus a duplicate
  s.OnRTP(3, 0, 7, 90000, now);
  EXPECT_EQ(s.Expected(), 7u);
  EXPECT_EQ(s.Lost(), 1u);
  for (uint16_t seq : {500, 502}) s.OnRTP(seq, 0, 8, 90000, now);  // a new source
  EXPECT_EQ(s.Expected(), 10u);
  EXPECT_EQ(s.Lost(), 2u);
}

TEST(ParseRTCP, ByeListsItsSources) {
  // BYE with two sources, then one that claims three but holds one.
  std::vector<uint8_t> in = {0x82, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0x83, 203, 0, 1, 0, 0, 0, 3};
  RTCPInfo info = ParseRTCP(in);
  EXPECT_TRUE(info.Bye);
  EXPECT_EQ(info.ByeSources, (std::vector<uint32_t>{1, 2, 3}));
}

// The jitter field of a report (RFC 3550 section 6.4.1).
uint32_t reportedJitter(const std::vector<uint8_t>& rr) {
  return (uint32_t{rr[20]} << 24) | (uint32_t{rr[21]} << 16) | (uint32_t{rr[22]} << 8) | rr[23];
}

struct JitterCase {
  const char* Name;
  uint32_t ClockRate;
  uint32_t FirstTimestamp;
  std::chrono::hours Uptime;  // of the arrival clock
};

void PrintTo(const JitterCase& c, std::ostream* os) { *os << c.Name; }

class JitterTable : public testing::TestWithParam<JitterCase> {};

// Packets paced exactly at their timestamps have no jitter, across the timestamp wrap and
// whatever the clock rate and arrival time (the sanitizer build checks for overflow).
TEST_P(JitterTable, SteadyStreamHasNone) {
  const auto& c = GetParam();
  ReceiverStats s;
  auto t = ReceiverStats::Clock::time_point{} + c.Uptime;
  uint32_t ts = c.FirstTimestamp;
  const uint32_t step = c.ClockRate / 25;  // 40 ms of the clock
  for (uint16_t seq = 0; seq < 100; ++seq) {
    s.OnRTP(seq, ts, 1, c.ClockRate, t);
    ts += step;
    t += std::chrono::milliseconds(40);
  }
  // 40 ms in ticks is rounded down, so one tick per packet at most.
  EXPECT_LE(reportedJitter(s.BuildReport(2, "me", t)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, JitterTable,
                         testing::Values(JitterCase{"VideoAcrossWrap", 90000,
                                                    0xffffffff - 3600 * 50, std::chrono::hours(1)},
                                         JitterCase{"HighestClockRate", 4294967295u, 0,
                                                    std::chrono::hours(1)},
                                         JitterCase{"HighClockRateLongUptime", 4000000000u, 12345,
                                                    std::chrono::hours(24 * 400)}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ReceiverStats, JitterSeesLateArrivals) {
  ReceiverStats s;
  auto t = ReceiverStats::Clock::time_point{} + std::chrono::hours(1);
  // Every other packet 10 ms late: |D| = 900 ticks each time, the estimate tends to 900.
  for (uint16_t seq = 0; seq < 200; ++seq) {
    auto at = t + std::chrono::milliseconds(40 * seq + (seq % 2 ? 10 : 0));
    s.OnRTP(seq, 3600u * seq, 1, 90000, at);
  }
  uint32_t j = reportedJitter(s.BuildReport(2, "me", t));
  EXPECT_GT(j, 850u);
  EXPECT_LE(j, 900u);
}

struct RTPCase {
  const char* Name;
  std::vector<uint8_t> In;
  bool Ok;
  size_t Payload = 0;
};

void PrintTo(const RTPCase& c, std::ostream* os) { *os << c.Name; }

class RTPPacketTable : public testing::TestWithParam<RTPCase> {};

TEST_P(RTPPacketTable, Parses) {
  const auto& c = GetParam();
  auto p = ParseRTPPacket(c.In);
  ASSERT_EQ(p.has_value(), c.Ok);
  if (c.Ok) {
    EXPECT_EQ(p->Payload.size(), c.Payload);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, RTPPacketTable,
    testing::Values(
        RTPCase{"Minimal", {0x80, 0xe0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xaa}, true, 1},
        RTPCase{"Short", {0x80, 0xe0, 0, 1}, false},
        RTPCase{"Version1", {0x40, 0xe0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, false},
        // CSRC count 1: four more header bytes.
        RTPCase{"CSRC", {0x81, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9, 0xaa, 0xbb}, true, 2},
        RTPCase{"CSRCTruncated", {0x82, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9}, false},
        // Extension of one word.
        RTPCase{"Extension",
                {0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 1, 1, 2, 3, 4, 0xaa},
                true,
                1},
        RTPCase{"ExtensionLying",
                {0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 9, 1, 2},
                false},
        // Padding of two bytes.
        RTPCase{"Padding", {0xa0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xaa, 0, 2}, true, 1},
        RTPCase{"PaddingLying", {0xa0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xaa, 9}, false},
        RTPCase{"PaddingZero", {0xa0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xaa, 0}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace rtsp
