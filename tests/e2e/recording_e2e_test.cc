// Both programs against GStreamer's RTSP server with their compiled-in minute, as a site runs
// them: the writer records, is restarted, records again; the reader converts and publishes; a
// player plays the camera's master playlist over HTTP across the restart.
//
// The storage tree is left in the build tree (E2E_HOME) for the browser test of the player page:
// one camera recorded without its sound, the same stream under another name with it.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "reader/internal/unpacker/unpack.h"
#include "support/testing/subprocess.h"
#include "tests/support/playback.h"
#include "tests/support/test_camera.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::Subprocess;
using support::test::WaitFor;

constexpr const char* kPassword = "Sup3rSecret";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Listing {
  std::map<int64_t, std::string> Segments;  // number -> path
  std::map<int64_t, std::string> Streams;
};

Listing List(const std::string& dir) {
  Listing l;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    auto us = name.rfind('_');
    auto dot = name.rfind('.');
    if (us == std::string::npos || dot == std::string::npos || dot < us) continue;
    int64_t n = std::atoll(name.substr(us + 1, dot - us - 1).c_str());
    if (name.ends_with(".tavex")) l.Segments[n] = e.path();
    if (name.ends_with(".ts")) l.Streams[n] = e.path();
  }
  return l;
}

class CountPackets : public reader::unpacker::SegmentVisitor {
 public:
  support::Status OnPacket(writer::storage::InterleavedPacket& p) override {
    ++count;
    if (p.Type != writer::storage::kH264AccessUnit) ++notVideo;
    return {};
  }
  int count = 0;
  int notVideo = 0;
};

class RecordingEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    home_ = Env("E2E_HOME");
    ASSERT_FALSE(home_.empty());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }

  // Metrics go to a port of the system's choosing: nothing here scrapes them.
  Subprocess Start(std::vector<std::string> argv, const std::string& name) {
    argv.insert(argv.end(), {"--metrics-port", "0"});
    Subprocess::Options opt;
    opt.Argv = std::move(argv);
    opt.Env = {{"HOME", home_}};
    opt.StdoutPath = home_ + "/" + name + ".out";
    opt.StderrPath = home_ + "/" + name + ".err";
    auto p = Subprocess::Start(opt);
    EXPECT_TRUE(p) << p.error().Text();
    return std::move(*p);
  }

  std::string home_;
};

TEST_F(RecordingEndToEnd, RecordsConvertsAndPlaysAcrossAWriterRestart) {
  tests::TestCameraOptions camOpt;
  camOpt.Path = "/video-1";
  // The same stream under a second name, recorded with its sound alongside (for the browser test).
  camOpt.AlsoPaths = {"/sound-1"};
  camOpt.Audio = "pcmu";
  camOpt.User = "admin";
  camOpt.Password = kPassword;
  auto camera = tests::TestCamera::Start(camOpt);
  ASSERT_TRUE(camera) << camera.error().Text();
  std::string link = (*camera)->URLWithCredentials("admin", kPassword);
  const std::string cameras = home_ + "/cameras.yaml";
  std::string soundLink = link.substr(0, link.rfind('/')) + "/sound-1";
  std::ofstream(cameras) << "gate: " << link << "\nyard:\n  url: '" << soundLink
                         << "'\n  audio: true\n";
  const std::vector<std::string> writerArgv = {Env("WRITER_BIN"), "--cameras", cameras};

  auto writer = Start(writerArgv, "writer1");
  // Segments kept beside their streams, so that both can be checked here.
  auto reader = Start({Env("READER_BIN"), "--keep-segments"}, "reader");
  std::string camDir = home_ + "/storage/data/video-1";
  std::string resDir;
  auto findRes = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(camDir, ec)) {
      if (e.is_directory()) resDir = e.path();
    }
    return !resDir.empty();
  };
  // The first file starts at the next minute; the second a minute later.
  ASSERT_TRUE(WaitFor([&] { return findRes() && List(resDir).Segments.size() >= 2; }, 150s))
      << ReadFile(home_ + "/writer1.err");
  writer.Kill();
  auto writer2 = Start(writerArgv, "writer2");
  // The new run's first file must be finished (a later one exists) to be published.
  int64_t lastOfFirstRun = List(resDir).Segments.rbegin()->first;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto l = List(resDir);
        return l.Segments.upper_bound(lastOfFirstRun + 1) != l.Segments.end() &&
               std::next(l.Segments.upper_bound(lastOfFirstRun + 1)) != l.Segments.end() &&
               l.Streams.contains(l.Segments.upper_bound(lastOfFirstRun + 1)->first);
      },
      200s))
      << ReadFile(home_ + "/writer2.err");
  std::string cameraName = "video-1";
  std::string media = resDir + "/Media" + cameraName + ".m3u8";
  ASSERT_TRUE(WaitFor(
      [&] {
        auto text = ReadFile(media);
        return text.find("#EXT-X-DISCONTINUITY") != std::string::npos;
      },
      30s))
      << ReadFile(media);

  // Every segment file parses, holds only video, and the numbers leave one gap at the restart.
  auto listing = List(resDir);
  int64_t previous = -1;
  int gaps = 0;
  for (const auto& [n, path] : listing.Segments) {
    auto src = reader::unpacker::FileSource::Open(path);
    ASSERT_TRUE(src);
    CountPackets count;
    auto read = reader::unpacker::ReadSegmentFile(*src, count);
    if (n != lastOfFirstRun) {  // the one cut by the kill may end mid-record, or before any
      EXPECT_TRUE(read.has_value()) << path;
      EXPECT_GT(count.count, 0) << path;
    }
    EXPECT_EQ(count.notVideo, 0) << path;
    if (previous >= 0 && n != previous + 1) ++gaps;
    previous = n;
  }
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(listing.Segments.begin()->first, 0);
  // The first file runs from the first picture after PLAY, whose second names it, to the next
  // minute boundary: that much of pictures, nothing from before PLAY.
  {
    std::string probe = home_ + "/probe.txt";
    std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                      listing.Streams.begin()->second + "' > '" + probe + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    double seconds = std::atof(ReadFile(probe).c_str());
    std::string name = fs::path(listing.Segments.at(listing.Streams.begin()->first)).filename();
    const double toBoundary = 60 - std::atoi(name.substr(6, 2).c_str());  // HH-MM-SS_...
    EXPECT_GT(seconds, toBoundary - 3) << name << " " << ReadFile(probe);
    EXPECT_LT(seconds, toBoundary + 3) << name << " " << ReadFile(probe);
  }
  for (const auto& [n, ts] : listing.Streams) {
    std::string cmd = "ffprobe -v error '" + ts + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ts;
  }

  // Play the camera from its master playlist over HTTP, across the discontinuity.
  auto played = tests::PlayMasterPlaylist(home_ + "/storage", cameraName, 90, 120, home_);
  ASSERT_TRUE(played) << played.error().Text();
  EXPECT_EQ(played->Status, 0) << played->Errors;
  EXPECT_EQ(played->Errors, "");

  // The camera recorded with its sound: audio records stored, the variant announces AAC and its
  // transport streams carry one AAC track.
  {
    std::string soundDir = home_ + "/storage/data/sound-1";
    std::string master = soundDir + "/Mastersound-1.m3u8";
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(master).find("mp4a.40.2") != std::string::npos; }, 30s))
        << ReadFile(master) << ReadFile(home_ + "/writer2.err");
    std::string soundRes;
    for (const auto& e : fs::directory_iterator(soundDir)) {
      if (e.is_directory()) soundRes = e.path();
    }
    auto sound = List(soundRes);
    ASSERT_FALSE(sound.Streams.empty());
    auto src = reader::unpacker::FileSource::Open(sound.Segments.at(sound.Streams.begin()->first));
    ASSERT_TRUE(src);
    CountPackets count;
    EXPECT_TRUE(reader::unpacker::ReadSegmentFile(*src, count).has_value());
    EXPECT_GT(count.notVideo, 0);
    std::string probe = home_ + "/probe-audio.txt";
    // Each stream is listed once more under its program: the distinct lines are the tracks.
    std::string cmd =
        "ffprobe -v error -select_streams a -show_entries stream=index,codec_name "
        "-of csv=p=0 '" +
        sound.Streams.begin()->second + "' | sort -u | grep . > '" + probe + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(probe), "1,aac\n");
  }

  // No password anywhere: logs, progress lines, names on disk.
  writer2.Kill();
  reader.Kill();
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    all += e.path().string() + "\n";
    std::string ext = e.path().extension();
    if (ext == ".log" || ext == ".out" || ext == ".err" || ext == ".m3u8")
      all += ReadFile(e.path());
  }
  EXPECT_EQ(all.find(kPassword), std::string::npos);
  EXPECT_NE(all.find("admin:xxxxx@"), std::string::npos);
}

}  // namespace
