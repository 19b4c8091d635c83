// Runs the real reader program over a storage tree of segment files, then plays what it made
// through HTTP with ffmpeg, as a player would.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "media/hls/playlist.h"
#include "reader/internal/unpacker/segment_testing.h"
#include "support/testing/subprocess.h"
#include "tests/support/playback.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::Subprocess;
using support::test::WaitFor;

// A camera name with a query, as some cameras' addresses end, and a label with a comma turned
// into a hyphen.
const std::string kCamera = "realmonitor?channel=1&subtype=0";
const std::string kCameraInUrl = hls::EscapePathSegment(kCamera);
const std::string kResolution = "160-120";

std::string SegmentName(int n) {
  return "14-0" + std::to_string(n) + "-00_01-04-2025_videoFragment_" + std::to_string(n);
}

TEST(ReaderEndToEndTest, ConvertsPublishesAndPlaysThroughTheMasterPlaylist) {
  const char* bin = std::getenv("READER_BIN");
  ASSERT_NE(bin, nullptr);
  std::string home = support::test::MakeTempDir("orv_reader_home_");
  std::string data = home + "/storage/data";
  std::string resDir = data + "/" + kCamera + "/" + kResolution;
  fs::create_directories(resDir);
  auto clip = reader::unpacker::test::MakeClip(home);
  ASSERT_GE(clip.size(), 40u);
  for (int n = 0; n < 4; ++n) {
    reader::unpacker::test::WriteSegment(resDir + "/" + SegmentName(n) + ".tavex", clip,
                                         int64_t{n} * 5'400'000, /*audio=*/n == 1);
  }
  reader::unpacker::test::WriterHold writing(resDir + "/" + SegmentName(3) + ".tavex");

  const int port = support::test::FreePort();
  ASSERT_NE(port, 0);
  Subprocess::Options opt;
  opt.Argv = {bin, "--metrics-port", std::to_string(port)};
  opt.Env = {{"HOME", home}, {"TZ", "UTC"}};
  opt.StdoutPath = home + "/stdout.txt";
  opt.StderrPath = home + "/stderr.txt";
  auto reader = Subprocess::Start(opt);
  ASSERT_TRUE(reader) << reader.error().Text();

  std::string media = resDir + "/Media" + kCamera + ".m3u8";
  std::string master = data + "/" + kCamera + "/Master" + kCamera + ".m3u8";
  ASSERT_TRUE(WaitFor(
      [&] {
        return fs::exists(master) &&
               ReadFile(media).find(SegmentName(2) + ".ts") != std::string::npos;
      },
      30s))
      << ReadFile(home + "/stderr.txt");
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(reader::unpacker::test::CountFrames(resDir + "/" + SegmentName(n) + ".ts"),
              static_cast<int>(clip.size()))
        << n;
  }
  EXPECT_FALSE(fs::exists(resDir + "/" + SegmentName(3) + ".ts"));  // the writer still holds it
  EXPECT_NE(ReadFile(master).find(kCameraInUrl), std::string::npos) << ReadFile(master);

  // Play the camera from its master playlist over HTTP.
  auto played = tests::PlayMasterPlaylist(home + "/storage", kCamera, 5, 60, home);
  ASSERT_TRUE(played) << played.error().Text();
  EXPECT_EQ(played->Status, 0) << played->Errors;
  EXPECT_EQ(played->Errors, "");

  // The main log and the metrics of the run.
  std::string logs;
  for (const auto& e : fs::directory_iterator(home + "/storage/logs")) logs += ReadFile(e.path());
  EXPECT_NE(logs.find("start process camera:\t{\"cam_name\": \"" + kCamera + "\"}"),
            std::string::npos)
      << logs;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("process_cpu_seconds_total"), std::string::npos);
  EXPECT_EQ(res->body.find("active_rtsp_cameras_total"), std::string::npos);

  reader->Kill();
  fs::remove_all(home);
}

TEST(ReaderEndToEndTest, StartUpFailureEndsWithStatusZero) {
  const char* bin = std::getenv("READER_BIN");
  ASSERT_NE(bin, nullptr);
  std::string home = support::test::MakeTempDir("orv_reader_home_");
  fs::create_directories(home + "/storage");
  std::ofstream(home + "/storage/data") << "not a directory";
  Subprocess::Options opt;
  opt.Argv = {bin, "--metrics-port", "0"};
  opt.Env = {{"HOME", home}};
  opt.StdoutPath = home + "/stdout.txt";
  auto reader = Subprocess::Start(opt);
  ASSERT_TRUE(reader);
  auto status = reader->WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(ReadFile(home + "/stdout.txt").find("\tERROR\t"), std::string::npos);
  EXPECT_NE(ReadFile(home + "/stdout.txt").find("Failed to create flow\t{\"error\": "),
            std::string::npos);
  fs::remove_all(home);
}

// Minutes older than the days to keep go at start, with their streams and playlist entries, a
// stopped camera's last one too. Bad options end at once with status 2.
TEST(ReaderEndToEndTest, KeepDaysDeletesOldMinutesAtStart) {
  const char* bin = std::getenv("READER_BIN");
  ASSERT_NE(bin, nullptr);
  std::string home = support::test::MakeTempDir("orv_reader_home_");
  std::string resDir = home + "/storage/data/" + kCamera + "/" + kResolution;
  fs::create_directories(resDir);
  auto clip = reader::unpacker::test::MakeClip(home);
  for (int n = 0; n < 3; ++n) {
    std::string path = resDir + "/" + SegmentName(n) + ".tavex";
    reader::unpacker::test::WriteSegment(path, clip, int64_t{n} * 5'400'000, false);
    fs::last_write_time(path, fs::file_time_type::clock::now() - 48h);  // as it was in 2025
  }
  // Locked, so that the reader leaves it unconverted while the pass runs (retention goes by the
  // files' times, which say two days).
  reader::unpacker::test::WriterHold writing(resDir + "/" + SegmentName(2) + ".tavex");
  Subprocess::Options opt;
  opt.Argv = {bin, "--metrics-port", "0", "--keep-days", "1"};
  opt.Env = {{"HOME", home}, {"TZ", "UTC"}};
  opt.StdoutPath = home + "/stdout.txt";
  auto reader = Subprocess::Start(opt);
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(home + "/stdout.txt").find("retention pass:") != std::string::npos; },
      20s))
      << ReadFile(home + "/stdout.txt");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(resDir)) {
    std::string name = e.path().filename();
    if (name.ends_with(".tavex") || name.ends_with(".ts")) left.insert(name);
  }
  // The newest minute too: it is two days old, so no writer is writing it (a stopped camera's
  // minutes age out like the others).
  EXPECT_EQ(left, std::set<std::string>{});
  reader->Kill();

  opt.Argv = {bin, "--keep-days", "-1"};
  opt.StderrPath = home + "/stderr.txt";
  auto bad = Subprocess::Start(opt);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->WaitExit(10s), 2);
  EXPECT_NE(ReadFile(home + "/stderr.txt").find("reader: option --keep-days: out of range"),
            std::string::npos);
  fs::remove_all(home);
}

}  // namespace
