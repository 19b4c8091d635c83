#include "support/log/mask.h"

#include <gtest/gtest.h>

namespace support::log {
namespace {

TEST(MaskPasswordsTest, HidesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"rtsp://admin:secret@192.0.2.10:554/video-1", "rtsp://admin:xxxxx@192.0.2.10:554/video-1"},
      {"rtsp://192.0.2.10/video-1", "rtsp://192.0.2.10/video-1"},
      {"rtsp://admin@host/x", "rtsp://admin@host/x"},
      {"rtsp://u:p@ss/w@rd@[::1]:8554/cam", "rtsp://u:xxxxx@[::1]:8554/cam"},
      {"rtsp://host/stream?user=a&password=s3cr3t&ch=1", "rtsp://host/stream?user=a&password=xxxxx&ch=1"},
      {"rtsp://host/cam;pwd=abc;x=1", "rtsp://host/cam;pwd=xxxxx;x=1"},
      {"rtsp://host/cam?PASSWD=abc", "rtsp://host/cam?PASSWD=xxxxx"},
      {"rtsp://host/cam?mypassword=abc", "rtsp://host/cam?mypassword=abc"},
      {"DESCRIBE rtsp://a:b@h/c RTSP/1.0\r\nAuthorization: Basic YTpi\r\nCSeq: 2\r\n",
       "DESCRIBE rtsp://a:xxxxx@h/c RTSP/1.0\r\nAuthorization: Basic xxxxx\r\nCSeq: 2\r\n"},
      {"x rtsp://a:b@h/1 and rtsps://c:d@h/2", "x rtsp://a:xxxxx@h/1 and rtsps://c:xxxxx@h/2"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPasswords(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace support::log
