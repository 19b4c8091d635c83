/*
 * Checks the exact bytes a LineLogger writes to its descriptor. Capture hands the test body a
 * logger on a pipe, with a clock that stands still, and returns what arrived once the logger is
 * gone.
 */
#include "support/log/line_logger.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace support::log {
namespace {

using namespace std::chrono;

std::string Capture(const std::function<void(LineLogger&)>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  ManualClock clock(sys_days{year{2025} / 4 / 1} + hours{14} + minutes{5});
  setenv("TZ", "UTC", 1);
  tzset();
  {
    // The logger must be destroyed before the pipe is read, since its destructor writes the
    // repeats still withheld.
    LineLogger logger(fds[1], clock);
    body(logger);
  }
  // Without this close the read loop would block instead of seeing the end of the data.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (int i = 0; i < 100; ++i) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return out;
}

TEST(LineLoggerTest, JoinsOperandsWithExactlyOneBlank) {
  EXPECT_EQ(Capture([](LineLogger& l) { l.Println("start process camera: ", "cam1"); }),
            "2025/04/01 14:05:00 start process camera:  cam1\n");
  EXPECT_EQ(Capture([](LineLogger& l) { l.Println("pts:", 42, 1.5); }),
            "2025/04/01 14:05:00 pts: 42 1.5\n");
  EXPECT_EQ(Capture([](LineLogger& l) { l.Println(); }), "2025/04/01 14:05:00 \n");
}

TEST(LineLoggerTest, OutsideTextNeverBreaksOrFakesALine) {
  EXPECT_EQ(Capture([](LineLogger& l) {
              l.Println("start process camera: ", "a\n2025/04/01 14:05:00 fake\rb");
            }),
            "2025/04/01 14:05:00 start process camera:  a\\n2025/04/01 14:05:00 fake\\rb\n");
  // Control characters become code point escapes (\xc2\x9b is U+009B), the tab and \xc3\xa9 stay,
  // and the cut sequence \xe2\x82 is escaped byte by byte.
  EXPECT_EQ(
      Capture([](LineLogger& l) { l.Println("x", "\x1b[2J\x7f\xc2\x9b\t\xc3\xa9\xff\xe2\x82"); }),
      "2025/04/01 14:05:00 x \\u001b[2J\\u007f\\u009b\t\xc3\xa9\\xff\\xe2\\x82\n");
}

TEST(LineLoggerTest, ARepeatedLineIsToldOnceASecondWithItsCount) {
  std::string out = Capture([](LineLogger& l) {
    // The first call is written and the other 29 are counted; their line comes last, from the
    // destructor.
    for (int i = 0; i < 30; ++i) l.Println("write error for camera: ", "cam1");
    l.Println("another line");
  });
  EXPECT_EQ(out,
            "2025/04/01 14:05:00 write error for camera:  cam1\n"
            "2025/04/01 14:05:00 another line\n"
            "2025/04/01 14:05:00 write error for camera:  cam1 (repeated 29 times)\n");
}

}  // namespace
}  // namespace support::log
