// The names and choices a session derives from its address and description.
#include <optional>

#include <gtest/gtest.h>

#include "writer/internal/ingest/session/format_pair.h"
#include "writer/internal/ingest/session/names.h"
#include "writer/internal/ingest/session/operator.h"
#include "writer/internal/ingest/session/rtsp.h"

namespace writer::ingest::session {
namespace {

using namespace std::chrono;

TEST(NamesTest, ResolutionLabelNeverLeavesItsDirectory) {
  struct Case {
    const char* Body;
    const char* Want;
  } cases[] = {
      {"v=0\r\na=x-dimensions:1920,1080\r\nm=video 0 RTP/AVP 96\r\n", "1920-1080"},
      {"v=0\r\na=x-dimensions:1920, 1080\r\n", "1920- 1080"},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\n", "resolution"},
      {"v=0\na=x-dimensions:640,480\nm=video 0\n", "640-480"},  // bare line feeds end lines too
      {"v=0\r\nb=AS:1 a=x-dimensions:1,2\r\n", "b=AS:1 a=x-dimensions:1-2"},
      {"a=x-dimensions:../../etc\r\n", "..-..-etc"},
      {"a=x-dimensions:..\r\n", "resolution"},
      {"a=x-dimensions:.\r\n", "resolution"},
      {"a=x-dimensions:\r\n", "resolution"},
      {"a=x-dimensions:a\tb\x01\r\n", "a-b-"},
  };
  for (const auto& c : cases) EXPECT_EQ(findResolution(c.Body), c.Want) << c.Body;
  EXPECT_EQ(findResolution("a=x-dimensions:" + std::string(65, '1') + "\r\n"), "resolution");
  EXPECT_EQ(findResolution("a=x-dimensions:" + std::string(64, '1') + "\r\n"),
            std::string(64, '1'));
}

// What a name must never hold, whatever the address: it names a directory and goes into logs.
void ExpectSafe(const std::string& name, std::string_view link) {
  EXPECT_FALSE(name.empty() || name == "." || name == "..") << link;
  EXPECT_EQ(name.find('/'), std::string::npos) << link;
  for (unsigned char c : name) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << link;
  EXPECT_LE(name.size(), kMaxCameraName) << link;
}

TEST(NamesTest, CameraNameIsTheLastPartWithoutSecrets) {
  struct Case {
    std::string Link;
    std::string Want;
    std::string Secret;  // never in the name
  } cases[] = {
      {"rtsp://192.0.2.10:554/video-1", "video-1", ""},
      {"rtsp://h/cam/realmonitor?channel=1&subtype=0", "realmonitor?channel=1&subtype=0", ""},
      {"rtsp://admin:secret@192.0.2.10", "192.0.2.10", "secret"},
      {"rtsp://admin:secret@192.0.2.10:8554/", "192.0.2.10-8554", "secret"},
      {"rtsp://h/live/main/", "main", ""},
      {"rtsp://h/live/..", "live", ""},
      {"rtsp://h/live/./", "live", ""},
      {"rtsp://h/live/?x=1", "live", ""},  // the query follows no segment of its own
      {"rtsp://h/cam?path=a/b", "cam?path=a-b", ""},
      // A query right after the host is no path: the host names the camera.
      {"rtsp://admin:secret99@192.0.2.10:8554?channel=1", "192.0.2.10-8554", "secret99"},
      {"rtsp://[fe80::1%25lo]:8554", "fe80--1-lo-8554", ""},
      // Query values that carry secrets, whatever their case.
      {"rtsp://h/cam?user=admin&password=s3cret", "cam?user=xxxxx&password=xxxxx", "s3cret"},
      {"rtsp://h/cam?user=admin&pass=s3cret", "cam?user=xxxxx&pass=xxxxx", "s3cret"},
      {"rtsp://h/cam?Token=abcd1234;ch=2", "cam?Token=xxxxx;ch=2", "abcd1234"},
      {"rtsp://h/cam?KEY=abcd1234&auth=efgh5678", "cam?KEY=xxxxx&auth=xxxxx", "abcd1234"},
      {"rtsp://h/cam?secret=abcd1234&sig=x1&signature=y2",
       "cam?secret=xxxxx&sig=xxxxx&signature=xxxxx", "abcd1234"},
      {"rtsp://h/cam?pwd=abcd1234&passwd=efgh5678&username=root",
       "cam?pwd=xxxxx&passwd=xxxxx&username=xxxxx", "efgh5678"},
      {"rtsp://h/cam#token=abcd1234", "cam#token=xxxxx", "abcd1234"},
      {"rtsp://h/cam?keyframe=1", "cam?keyframe=1", ""},
      // An "@" after the host: a relay address in the path, or a password with a raw "/".
      {"rtsp://relay/admin:abcd1234@cam2", "camera", "abcd1234"},
      // Addresses that do not parse: only what follows the last "@", never the user part.
      {"http://admin:S3cret@192.0.2.10", "camera", "S3cret"},
      {"rtsp://admin:S3cret@192.0.2.10:99999", "camera", "S3cret"},
      {"rtsp://admin:S3cret@192.0.2.10:99999/ch1/main", "main", "S3cret"},
      {"rtsp://admin:Se/cret32@host", "camera", "cret32"},
      {"rtsp://admin:Se/cret32@host/live", "live", "cret32"},
      // A raw "/" or "?" in a password can leave a valid host and port before it.
      {"rtsp://admin:12/cret32@host", "camera", "cret32"},
      {"rtsp://admin:12/cret32@host/live", "live", "cret32"},
      {"rtsp://admin:12?cret32@host", "camera", "admin"},
      {"rtsp://cam/live@x/main", "main", ""},
      {"foo://x/..", "camera", ""},
      {"foo://x/a/..", "a", ""},
      {"noslash", "noslash", ""},
      {"admin:S3cret@host/cam", "cam", "S3cret"},
      {"rtsp://.", "camera", ""},
      {"rtsp://../", "camera", ""},
      {"rtsp://h/../..", "h", ""},
      {"", "camera", ""},
      {"/", "camera", ""},
      // Bytes that are not printable UTF-8, and line breaks, become "-".
      {"rtsp://h/caf\xc3\xa9", "caf\xc3\xa9", ""},
      {"rtsp://h/ca\xff\xfem", "ca--m", ""},
      {"rtsp://h/a\nb\rc\td", "a-b-c-d", ""},
      {"rtsp://h/\xc0\xaf", "--", ""},         // an overlong "/"
      {"rtsp://h/\xed\xa0\x80x", "---x", ""},  // a surrogate
      {"rtsp://h/\xc2\x85z", "--z", ""},       // a C1 control (NEL)
      {"rtsp://h/cam\x7f", "cam-", ""},
      {"rtsp://h/cam\xe2\x82", "cam--", ""},  // cut short
  };
  for (const auto& c : cases) {
    std::string name = LastPartURI(c.Link);
    EXPECT_EQ(name, c.Want) << c.Link;
    ExpectSafe(name, c.Link);
    if (!c.Secret.empty()) {
      EXPECT_EQ(name.find(c.Secret), std::string::npos) << c.Link;
    }
  }
  std::string longName = LastPartURI("rtsp://h/" + std::string(300, 'a'));
  EXPECT_EQ(longName, std::string(kMaxCameraName, 'a'));
  // A cut never leaves half a character.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(LastPartURI("rtsp://h/x" + wide), "x" + wide.substr(0, kMaxCameraName - 2));
}

TEST(NamesTest, NamesOfTheCollisionRuleKeepTheSameRules) {
  struct Case {
    std::string Link;
    std::string HostLast, FullPath;
  } cases[] = {
      {"rtsp://10.0.0.5/ch1/main", "10.0.0.5-main", "10.0.0.5-ch1-main"},
      {"rtsp://u:abcd1234@10.0.0.5:8554/ch1/main?token=t0k3n99", "10.0.0.5-8554-main?token=xxxxx",
       "10.0.0.5-8554-ch1-main?token=xxxxx"},
      {"rtsp://10.0.0.5:8554?channel=1", "10.0.0.5-8554", "10.0.0.5-8554?channel=1"},
      {"rtsp://u:abcd1234@10.0.0.5:99999/ch1/main", "main", "main"},  // does not parse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostLastPartName(c.Link), c.HostLast) << c.Link;
    EXPECT_EQ(FullPathName(c.Link), c.FullPath) << c.Link;
  }
  EXPECT_EQ(SafeName("front door"), "front door");
  EXPECT_EQ(SafeName("a/b\n"), "a-b-");
  EXPECT_EQ(SafeName(".."), "camera");
  EXPECT_EQ(SafeName(""), "camera");
}

TEST(NamesTest, AlternativeAddressSwapsTheFirstVideoPart) {
  struct Case {
    const char* Link;
    const char* Want;
  } cases[] = {
      {"rtsp://h/video-1", "rtsp://h/video-2"},
      {"rtsp://h/video-2", "rtsp://h/video-1"},
      {"rtsp://h/video-1/video-1", "rtsp://h/video-2/video-1"},
      {"rtsp://h/video-2/video-1", "rtsp://h/video-2/video-2"},
      {"rtsp://h/stream", "rtsp://h/stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(AlternativeAddress(c.Link), c.Want) << c.Link;
}

TEST(NamesTest, FormatPairs) {
  using enum FormatPair;
  struct Case {
    const char* Video;
    const char* Audio;
    std::optional<FormatPair> Pair;
  } cases[] = {
      {"AV1", "", kAV1},       {"", "G711", kG711},     {"H264", "AAC", kH264},
      {"H264", "OPUS", kH264}, {"H264", "LPCM", kH264}, {"H264", "G711", kH264},
      {"H264", "", kH264},     {"H265", "", kH265},     {"", "LPCM", kLPCM},
      {"MJPEG", "", kMJPEG},   {"", "AAC", kAAC},       {"", "OPUS", kOPUS},
      {"VP8", "", kVP8},       {"VP9", "", kVP9},       {"H265", "AAC", kH265},
      {"H265", "G711", kH265}, {"", "", std::nullopt},  {"VP9", "G711", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseFormatPair(c.Video, c.Audio), c.Pair) << c.Video << c.Audio;
  }
}

}  // namespace
}  // namespace writer::ingest::session
