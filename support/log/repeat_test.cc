#include "support/log/repeat.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log/capture_testing.h"

namespace support::log {
namespace {

using namespace std::chrono;
using test::CaptureSink;

TEST(WithRepeatCount, GoesAfterTheMessage) {
  struct Case {
    const char* Line;
    const char* Want;
  } cases[] = {
      {"t\tERROR\ta/b.cc:1\twrite error:\t{\"error\": \"x\"}\n",
       "t\tERROR\ta/b.cc:1\twrite error: (repeated 3 times)\t{\"error\": \"x\"}\n"},
      {"t\tERROR\ta/b.cc:1\tno fields\n", "t\tERROR\ta/b.cc:1\tno fields (repeated 3 times)\n"},
      {"t\tWARN\ta/b.cc:1\ta\ttab {x}\t{\"k\": \"}\\t{\"}\n",
       "t\tWARN\ta/b.cc:1\ta\ttab {x} (repeated 3 times)\t{\"k\": \"}\\t{\"}\n"},
      {"2025/04/01 14:05:00 write error:  cam1\n",
       "2025/04/01 14:05:00 write error:  cam1 (repeated 3 times)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithRepeatCount(c.Line, 3), c.Want) << c.Line;
}

class RepeatSinkTest : public testing::Test {
 protected:
  std::string Record(int ms, std::string_view level, std::string_view msg) {
    return fmt::format(
        "2025-04-01T14:05:00.{:03}Z\t{}\trtsp/session.cc:7\t{}\t{{\"error\": \"no "
        "space left on device\"}}\n",
        ms, level, msg);
  }

  std::shared_ptr<CaptureSink> capture_ = std::make_shared<CaptureSink>();
  ManualClock clock_{sys_days{year{2025} / 4 / 1} + hours{14} + minutes{5}};
};

TEST_F(RepeatSinkTest, AFloodCostsOneLineASecondWithItsCount) {
  // The process task would tell due repeats at any moment once the clock passes a window.
  HoldRepeats hold;
  RepeatSink sink(capture_, clock_);
  // 25 failed writes a second for two seconds, then silence.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sink.Write(Record(i * 40 % 1000, "ERROR", "write error:")));
    clock_.Advance(milliseconds{40});
  }
  EXPECT_FALSE(sink.TellDue());
  auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Record(0, "ERROR", "write error:"));
  // The 26th comes a second after the first: it is told, standing for 25 occurrences.
  EXPECT_EQ(lines[1], WithRepeatCount(Record(0, "ERROR", "write error:"), 25));
  // The last 24 are told once their second has passed, as the last of them.
  EXPECT_EQ(lines[2], WithRepeatCount(Record(960, "ERROR", "write error:"), 24));

  clock_.Advance(seconds{5});
  ASSERT_TRUE(sink.Write(Record(0, "ERROR", "write error:")));  // after a quiet while: plain
  EXPECT_EQ(capture_->Lines().back(), Record(0, "ERROR", "write error:"));
}

TEST_F(RepeatSinkTest, OnlyIdenticalWarningsAndErrorsAreWithheld) {
  RepeatSink sink(capture_, clock_);
  std::vector<std::string> told = {
      Record(0, "ERROR", "write error:"),   Record(0, "WARN", "write error:"),
      Record(0, "ERROR", "another error:"), Record(0, "INFO", "decoded image:"),
      Record(0, "INFO", "decoded image:"),  // not an error: every one is told
  };
  for (const auto& r : told) ASSERT_TRUE(sink.Write(r));
  ASSERT_TRUE(sink.Write(Record(5, "ERROR", "write error:")));  // only the time differs
  EXPECT_EQ(capture_->Lines(), told);
  EXPECT_TRUE(sink.TellDue());  // not due yet
  EXPECT_EQ(capture_->Lines(), told);
}

TEST_F(RepeatSinkTest, WithheldRepeatsAreToldWhenTheSinkGoes) {
  {
    RepeatSink sink(capture_, clock_);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink.Write(Record(i, "ERROR", "write error:")));
    clock_.Advance(seconds{1});
  }
  EXPECT_EQ(capture_->Lines(),
            (std::vector<std::string>{Record(0, "ERROR", "write error:"),
                                      WithRepeatCount(Record(2, "ERROR", "write error:"), 2)}));
}

TEST_F(RepeatSinkTest, TheProcessTaskTellsAFloodThatStopped) {
  RepeatSink sink(capture_, SystemClock());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sink.Write(Record(0, "ERROR", "write error:")));
  // Real time: a second and a quarter window at most, polled for up to five.
  for (int i = 0; i < 250 && capture_->Lines().size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds{20});
  }
  EXPECT_EQ(capture_->Lines(),
            (std::vector<std::string>{Record(0, "ERROR", "write error:"),
                                      WithRepeatCount(Record(0, "ERROR", "write error:"), 9)}));
}

}  // namespace
}  // namespace support::log
