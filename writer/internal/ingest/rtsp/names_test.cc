// The names and choices a session derives from its address and description.
#include <optional>

#include <gtest/gtest.h>

#include "writer/internal/ingest/rtsp/format_pair.h"
#include "writer/internal/ingest/rtsp/operator.h"
#include "writer/internal/ingest/rtsp/rtsp.h"

namespace writer::ingest {
namespace {

using namespace std::chrono;

TEST(NamesTest, ResolutionLabelNeverLeavesItsDirectory) {
  struct Case {
    const char* body;
    const char* want;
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
      {"a=x-dimensions:\r\n", "resolution"},
  };
  for (const auto& c : cases) EXPECT_EQ(findResolution(c.body), c.want) << c.body;
  EXPECT_EQ(findResolution("a=x-dimensions:" + std::string(65, '1') + "\r\n"), "resolution");
  EXPECT_EQ(findResolution("a=x-dimensions:" + std::string(64, '1') + "\r\n"),
            std::string(64, '1'));
}

TEST(NamesTest, CameraNameIsTheLastPartWithoutSecrets) {
  SetCameraNames({});
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"rtsp://192.0.2.10:554/video-1", "video-1"},
      {"rtsp://h/cam/realmonitor?channel=1&subtype=0", "realmonitor?channel=1&subtype=0"},
      {"rtsp://admin:secret@192.0.2.10", "192.0.2.10"},
      {"rtsp://admin:secret@192.0.2.10:8554/", "192.0.2.10-8554"},
      {"rtsp://h/live/main/", "main"},
      {"rtsp://h/live/..", "live"},
      {"rtsp://h/cam?user=a&password=s3cret", "cam?user=a&password=xxxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(CameraName(c.link), c.want) << c.link;
  EXPECT_EQ(LastPartURI("rtsp://h/a/b"), "b");
  EXPECT_EQ(LastPartURI("rtsp://h/a/"), "");
  EXPECT_EQ(LastPartURI("noslash"), "noslash");
}

TEST(NamesTest, CamerasThatWouldShareANameTakeTheirHost) {
  SetCameraNames({"rtsp://10.0.0.1/Streaming/video-1", "rtsp://10.0.0.2:8554/other/video-2",
                  "rtsp://10.0.0.3/front"});
  EXPECT_EQ(CameraName("rtsp://10.0.0.1/Streaming/video-1"), "10.0.0.1-video-1");
  EXPECT_EQ(CameraName("rtsp://10.0.0.1/Streaming/video-2"), "10.0.0.1-video-2");
  EXPECT_EQ(CameraName("rtsp://10.0.0.2:8554/other/video-2"), "10.0.0.2-8554-video-2");
  EXPECT_EQ(CameraName("rtsp://10.0.0.3/front"), "front");
  SetCameraNames({});
}

TEST(NamesTest, AlternativeAddressSwapsTheFirstVideoPart) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"rtsp://h/video-1", "rtsp://h/video-2"},
      {"rtsp://h/video-2", "rtsp://h/video-1"},
      {"rtsp://h/video-1/video-1", "rtsp://h/video-2/video-1"},
      {"rtsp://h/video-2/video-1", "rtsp://h/video-2/video-2"},
      {"rtsp://h/stream", "rtsp://h/stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(AlternativeAddress(c.link), c.want) << c.link;
}

TEST(NamesTest, FormatPairs) {
  using enum FormatPair;
  struct Case {
    const char* video;
    const char* audio;
    std::optional<FormatPair> pair;
  } cases[] = {
      {"AV1", "", kAV1},
      {"", "G711", kG711},
      {"H264", "AAC", kH264AAC},
      {"H264", "G711", kH264},
      {"H264", "", kH264},
      {"H265", "", kH265},
      {"", "LPCM", kLPCM},
      {"MJPEG", "", kMJPEG},
      {"", "AAC", kAAC},
      {"", "OPUS", kOPUS},
      {"VP8", "", kVP8},
      {"VP9", "", kVP9},
      {"H264", "OPUS", std::nullopt},
      {"H265", "AAC", std::nullopt},
      {"", "", std::nullopt},
      {"VP9", "G711", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseFormatPair(c.video, c.audio), c.pair) << c.video << c.audio;
  }
}

TEST(NamesTest, WaitPeriodSleepsToTheNextBoundary) {
  struct Case {
    milliseconds at;
    milliseconds want;
  } cases[] = {
      {milliseconds{59'500}, milliseconds{500}},
      {milliseconds{60'000}, milliseconds{60'000}},
      {milliseconds{60'001}, milliseconds{59'999}},
  };
  for (const auto& c : cases) {
    support::ManualClock clock(sys_days{year{2025} / 4 / 1} + hours{12} + c.at);
    testing::internal::CaptureStderr();
    waitPeriod(60, support::log::Discard(), clock);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.Slept(), c.want);
    EXPECT_NE(line.find("waiting for start recording:  " + support::FormatDuration(c.want)),
              std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace writer::ingest
