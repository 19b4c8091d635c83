/*
 * Checks the text of records through Encode, and the handling of failed sinks and Fatal through
 * real writes. The fixture fixes both the clock and the time zone, so expected lines can be
 * spelled out to the millisecond.
 */
#include "support/log/logger.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "support/log/capture_testing.h"

namespace support::log {
namespace {

using namespace std::chrono;

using test::CaptureSink;

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone strings count hours west of Greenwich, so "UTC-3" is three hours ahead and prints
    // as +0300.
    setenv("TZ", "UTC-3", 1);
    tzset();
  }
  void TearDown() override {
    // The environment belongs to the whole process; left set, the zone would leak into later
    // tests.
    unsetenv("TZ");
    tzset();
  }
  // 2025-04-01 11:05:00.123 UTC, 14:05:00.123 local.
  ManualClock clock{sys_days{year{2025} / 4 / 1} + hours{11} + minutes{5} + milliseconds{123}};
};

// The caller part holds only if this source is compiled from a directory named log, as the last
// directory and the file name are kept.
std::string Prefix(int line) {
  return "2025-04-01T14:05:00.123+0300\tINFO\tlog/logger_test.cc:" + std::to_string(line) + "\t";
}

TEST_F(LoggerTest, RecordLayout) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log({sink}, clock);
  const std::optional<support::Error> none;
  struct Case {
    std::string Got;
    std::string WantTail;
  };
  const auto loc = std::source_location::current();
  // loc is taken on the line just above, hence the - 1; the two lines must stay together.
  const int line = __LINE__ - 1;
  // The third case shows that a tab and line feed stay as they are in the message but are escaped
  // in a field value. The last one puts an absent error between two fields, which must leave no
  // extra comma.
  std::vector<Case> cases = {
      {log.Encode(Level::kInfo, "start process camera:", {}, loc), "start process camera:\n"},
      {log.Encode(Level::kInfo, "m", {Text("cam_name", "cam1")}, loc),
       "m\t{\"cam_name\": \"cam1\"}\n"},
      {log.Encode(Level::kInfo, "a\tb\nc", {Text("k", "v\t\"q\"\\\n\x01"), Err(Error("boom"))},
                  loc),
       "a\tb\nc\t{\"k\": \"v\\t\\\"q\\\"\\\\\\n\\u0001\", \"error\": \"boom\"}\n"},
      // Bytes that are not UTF-8 (a stray continuation, a cut sequence, an overlong "/", a
      // surrogate) each become U+FFFD; well-formed characters stay as they are.
      {log.Encode(Level::kInfo, "m",
                  {Text("cam_name", "caf\xc3\xa9\x80-\xe2\x82-\xc0\xaf-\xed\xa0\x80")}, loc),
       "m\t{\"cam_name\": "
       "\"caf\xc3\xa9\\ufffd-\\ufffd\\ufffd-\\ufffd\\ufffd-\\ufffd\\ufffd\\ufffd\"}\n"},
      {log.Encode(Level::kInfo, "no error:", {Err(none)}, loc), "no error:\n"},
      {log.Encode(Level::kInfo, "t", {Text("link", "x"), Err(none), Seconds("time", seconds{42})},
                  loc),
       "t\t{\"link\": \"x\", \"time\": 42}\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].Got, Prefix(line) + cases[i].WantTail) << i;
  }
}

TEST_F(LoggerTest, LevelsAndZeroOffset) {
  Logger log({}, clock);
  auto loc = std::source_location::current();
  EXPECT_NE(log.Encode(Level::kWarn, "m", {}, loc).find("\tWARN\t"), std::string::npos);
  EXPECT_NE(log.Encode(Level::kError, "m", {}, loc).find("\tERROR\t"), std::string::npos);
  EXPECT_NE(log.Encode(Level::kFatal, "m", {}, loc).find("\tFATAL\t"), std::string::npos);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(log.Encode(Level::kInfo, "m", {}, loc).substr(0, 24), "2025-04-01T11:05:00.123Z");
  // Five and a half hours west: 11:05 UTC becomes 05:35, with offset -0530. The 28 characters
  // compared are 23 of date and time plus 5 of offset.
  setenv("TZ", "UTC+5:30", 1);
  tzset();
  EXPECT_EQ(log.Encode(Level::kInfo, "m", {}, loc).substr(0, 28), "2025-04-01T05:35:00.123-0530");
}

TEST_F(LoggerTest, DurationsInShortestExactSeconds) {
  struct Case {
    nanoseconds D;
    const char* Want;
  } cases[] = {
      {nanoseconds{42'128'456'789}, "42.128456789"},
      {seconds{42}, "42"},
      {milliseconds{500}, "0.5"},
      {nanoseconds{1}, "0.000000001"},
      {nanoseconds{0}, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Seconds("time", c.D).text(), c.Want);
  }
}

TEST_F(LoggerTest, FailedSinkIsReportedAndNextSinkStillWritten) {
  auto file = std::make_shared<CaptureSink>();
  auto out = std::make_shared<CaptureSink>();
  file->SetFailing(true);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger log({file, out}, clock, fds[1]);
  log.Info("hello");
  // With the write end closed, a missing report makes read return 0 and the test fail, rather than
  // hang.
  close(fds[1]);
  char buf[512] = {};
  // One byte is left unread so that buf stays zero-terminated for the std::string below.
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("write error: disk full"), std::string::npos);
  ASSERT_EQ(out->Lines().size(), 1u);
  // The failing sink keeps the record before reporting its error, so both sinks must hold the same
  // line.
  EXPECT_EQ(out->Lines(), file->Lines());
}

TEST_F(LoggerTest, FatalWritesThenExitsWithOne) {
  // The statement runs in a child process whose standard error is matched against the pattern,
  // hence the sink on descriptor 2.
  EXPECT_EXIT(
      {
        Logger log({FdSink(2)}, clock);
        log.Fatal("func ParseCamerasYAML error:", {Err(Error("bad"))});
      },
      testing::ExitedWithCode(1),
      "FATAL\t.*func ParseCamerasYAML error:\t\\{\"error\": \"bad\"\\}");
}

}  // namespace
}  // namespace support::log
