// The real writer's live view against GStreamer's RTSP server (with sound): the stream of a
// running camera parses box by box, carries the sound as AAC, has a prft before every fragment,
// decodes with ffmpeg without a message, goes on for a reader while another viewer stalls, counts
// its viewers in /metrics, answers 404 to names of no running camera, and ends when the camera's
// session ends.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/metrics/metrics_testing.h"
#include "support/testing/subprocess.h"
#include "tests/support/test_camera.h"
#include "writer/internal/live/live_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::Subprocess;
using support::test::WaitFor;
using writer::live::test::Viewer;

// The only subdirectory of dir ("" while there is none).
std::string onlyDir(const fs::path& dir) {
  std::error_code ec;
  std::string found;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory()) found = e.path().filename().string();
  }
  return found;
}

TEST(LiveEndToEnd, RunningCameraStreamsLiveUntilItsSessionEnds) {
  const char* bin = std::getenv("WRITER_BIN");
  ASSERT_TRUE(bin);
  tests::TestCameraOptions camOpt;
  camOpt.Path = "/live-1";
  camOpt.Audio = "pcmu";
  auto camera = tests::TestCamera::Start(camOpt);
  ASSERT_TRUE(camera) << camera.error().Text();

  std::string home = support::test::MakeTempDir("orv_live_home_");
  ASSERT_FALSE(home.empty());
  std::ofstream(home + "/cameras.yaml")
      << "gate:\n  url: '" << (*camera)->URL() << "'\n  audio: true\n";
  const int httpPort = support::test::FreePort(), metricsPort = support::test::FreePort();
  ASSERT_GT(httpPort, 0);
  Subprocess::Options run;
  run.Argv = {bin,
              "--cameras",
              home + "/cameras.yaml",
              "--metrics-port",
              std::to_string(metricsPort),
              "--http-listen",
              "127.0.0.1:" + std::to_string(httpPort)};
  run.Env = {{"HOME", home}};
  run.StdoutPath = home + "/writer.out";
  run.StderrPath = home + "/writer.err";
  auto writer = Subprocess::Start(run);
  ASSERT_TRUE(writer) << writer.error().Text();

  const fs::path data = fs::path(home) / "storage" / "data" / "live-1";
  std::string res;
  // Recording (and so the live view) has begun once the first segment file is there.
  auto recording = [&] {
    std::error_code ec;
    if ((res = onlyDir(data)).empty()) return false;
    for (const auto& e : fs::directory_iterator(data / res, ec)) {
      if (e.path().extension() == ".tavex") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(recording, 60s)) << ReadFile(home + "/writer.err");
  const std::string path = "/live/live-1/" + res + ".mp4";

  // Names of no running camera, and ways around the names.
  const std::string bads[] = {std::string("/live/gate/") + res + ".mp4",
                              "/live/live-1/x.mp4",
                              "/live/../live-1/" + res + ".mp4",
                              "/live/live-1%2F" + res + ".mp4",
                              "/live/%2e%2e/" + res + ".mp4",
                              "/live/live-1/" + res};
  for (const std::string& bad : bads) {
    Viewer v(httpPort, bad);
    v.ReadToClose();
    EXPECT_EQ(v.Status(), 404) << bad;
  }

  Viewer stalled(httpPort, path, 4096);
  Viewer reading(httpPort, path);
  for (int i = 0; i < 40; ++i) reading.Read(100ms);  // four seconds of the stream
  EXPECT_EQ(reading.Status(), 200);
  auto scrape = support::metrics::test::HttpRequest(metricsPort, "GET", "/metrics");
  EXPECT_NE(scrape.Body.find("orv_camera_live_viewers{camera=\"live-1\"} 2\n"), std::string::npos)
      << scrape.Body;

  auto body = writer::live::test::WholeBoxes(reading.Body());
  auto f = writer::live::test::Inspect(body);
  EXPECT_EQ(f.Error, "");
  EXPECT_TRUE(f.InitFirst);
  EXPECT_TRUE(f.FirstSync);
  EXPECT_GE(f.Count, 30);  // 15 pictures a second
  EXPECT_EQ(f.WithPrft, f.Count);
  writer::live::test::Save(body, home + "/live.mp4");
  EXPECT_EQ(writer::live::test::FfmpegErrors(home + "/live.mp4"), "");
  // The camera's G.711 sound, recorded, reaches the live view as AAC.
  std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + home +
                      "/live.mp4 > " + home + "/streams.txt";
  ASSERT_EQ(std::system(probe.c_str()), 0);
  EXPECT_EQ(ReadFile(home + "/streams.txt"), "h264\naac\n");

  // The camera goes away: its session ends and so does the stream.
  camera->reset();
  bool complete = false;
  for (int i = 0; i < 600 && !complete; ++i) {
    reading.Read(100ms);
    reading.Body(&complete);
  }
  EXPECT_TRUE(complete);
  writer->Kill();
  fs::remove_all(home);
}

}  // namespace
