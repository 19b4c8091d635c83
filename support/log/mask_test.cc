#include "support/log/mask.h"

#include <gtest/gtest.h>

namespace support::log {
namespace {

TEST(MaskPasswordsTest, HidesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"rtsp://admin:secret@192.0.2.10:554/video-1", "rtsp://admin:xxxxx@192.0.2.10:554/video-1"},
      {"rtsp://192.0.2.10/video-1", "rtsp://192.0.2.10/video-1"},
      {"rtsp://admin@host/x", "rtsp://admin@host/x"},
      {"rtsp://u:p@ss/w@rd@[::1]:8554/cam", "rtsp://u:xxxxx@[::1]:8554/cam"},
      {"rtsp://host/stream?user=a&password=s3cr3t&ch=1",
       "rtsp://host/stream?user=a&password=xxxxx&ch=1"},
      {"rtsp://host/cam;pwd=abc;x=1", "rtsp://host/cam;pwd=xxxxx;x=1"},
      {"rtsp://host/cam?PASSWD=abc", "rtsp://host/cam?PASSWD=xxxxx"},
      {"rtsp://host/cam?mypassword=abc", "rtsp://host/cam?mypassword=abc"},
      {"DESCRIBE rtsp://a:b@h/c RTSP/1.0\r\nAuthorization: Basic YTpi\r\nCSeq: 2\r\n",
       "DESCRIBE rtsp://a:xxxxx@h/c RTSP/1.0\r\nAuthorization: Basic xxxxx\r\nCSeq: 2\r\n"},
      {"x rtsp://a:b@h/1 and rtsps://c:d@h/2", "x rtsp://a:xxxxx@h/1 and rtsps://c:xxxxx@h/2"},
      {"", ""},
      // The user part runs to the address's last "@", whatever the password holds.
      {"rtsp://admin:p&ss;w#d@h/video-1", "rtsp://admin:xxxxx@h/video-1"},
      {"rtsp://admin:p ss\tw'd\"x@h/video-1", "rtsp://admin:xxxxx@h/video-1"},
      {"rtsp://admin:Se/cret32@host", "rtsp://admin:xxxxx@host"},
      {"rtsp://admin:p://x@h/1", "rtsp://admin:xxxxx@h/1"},
      {"rtsp://admin:p x://y@h/1", "rtsp://admin:xxxxx@h/1"},
      {"rtsp://ad@min:p x://@h/1", "rtsp://ad@min:xxxxx@h/1"},  // an "@" in the user name
      {"foo://Q:///a4/@h", "foo://Q:xxxxx@h"},
      {"rtsp://ad@m x:/min:p x://@h/1", "rtsp://ad@m x:xxxxx@h/1"},
      {"rtsp://admin@h:554/1 and rtsp://c:d@h2/2", "rtsp://admin@h:xxxxx@h2/2"},  // safe side
      {"dial tcp: parse \"rtsp://admin:p&ss1234@h/x\": invalid port",
       "dial tcp: parse \"rtsp://admin:xxxxx@h/x\": invalid port"},
      {"error:rtsp://a:b@h/1", "error:rtsp://a:xxxxx@h/1"},
      // Without a scheme.
      {"admin:S3cret@192.0.2.10:554/x", "admin:xxxxx@192.0.2.10:554/x"},
      {"camera admin:p@ss@host failed", "camera admin:xxxxx@host failed"},
      {"mail admin@example.com at 10:00", "mail admin@example.com at 10:00"},
      // Secret query parameters, Authorization header values.
      {"rtsp://h/cam?token=abc&key=def;auth=g&secret=h&sig=i&signature=j&pass=k",
       "rtsp://h/"
       "cam?token=xxxxx&key=xxxxx;auth=xxxxx&secret=xxxxx&sig=xxxxx&signature=xxxxx&pass=xxxxx"},
      {"rtsp://h/cam?keyframe=1&passive=2", "rtsp://h/cam?keyframe=1&passive=2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPasswords(c.In), c.Want) << c.In;
  }
}

}  // namespace
}  // namespace support::log
