// Real players on generated playlists: ffprobe and ffmpeg open the master playlist, follow the
// variant to the media playlist and decode the transport streams it lists, from files and over
// HTTP with names that need escaping.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "camcore/core/gen/archive.h"
#include "camcore/core/gen/gen_testing.h"

namespace camcore::gen {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempTree;

// Runs a shell command with its output in files; returns its exit status.
int RunShell(const std::string& command, const fs::path& out, const fs::path& err) {
  std::string line = command + " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class PlayerTest : public testing::Test {
 protected:
  // Two 2-second streams of one resolution directory, numbered 0 and 2: the second restarts its
  // timestamps after a discontinuity, as after a restart of the recorder.
  void MakeCamera(const std::string& camera, const std::string& resolution) {
    fs::path dir = tree_.root() / "data" / camera / resolution;
    fs::create_directories(dir);
    fs::path first = dir / "10-00-00_01-04-2025_videoFragment_0.ts";
    ASSERT_EQ(RunShell("timeout -k 5 60 ffmpeg -nostdin -v error -f lavfi -i "
                       "testsrc=duration=2:size=320x240:rate=25 -c:v libx264 -f mpegts " +
                           Quote(first.string()),
                       tree_.root() / "ffmpeg.out", tree_.root() / "ffmpeg.err"),
              0)
        << ReadFile(tree_.root() / "ffmpeg.err");
    fs::copy_file(first, dir / "10-02-00_01-04-2025_videoFragment_2.ts");
    support::ManualClock clock(test::FixedStart());
    ArchiveOptions options;
    options.Clock = &clock;
    CameraArchive archive((tree_.root() / "data").string(), camera, support::log::Discard(),
                          options);
    archive.Load(resolution);
    ASSERT_TRUE(fs::exists(tree_.root() / "data" / camera / ("Master" + camera + ".m3u8")));
    ASSERT_NE(ReadFile(dir / ("Media" + camera + ".m3u8")).find("#EXT-X-DISCONTINUITY\n"),
              std::string::npos);
  }

  // ffprobe sees the video; ffmpeg decodes into the second listed stream without a complaint.
  void ExpectPlays(const std::string& input) {
    fs::path out = tree_.root() / "probe.out", err = tree_.root() / "probe.err";
    EXPECT_EQ(
        RunShell("timeout -k 5 60 ffprobe -v error -show_entries stream=codec_name,width,height "
                 "-of csv=p=0 " +
                     Quote(input),
                 out, err),
        0)
        << ReadFile(err);
    // Once per stream and once per program that holds it.
    EXPECT_NE(ReadFile(out).find("h264,320,240\n"), std::string::npos) << ReadFile(err);
    // The playlist has no end tag, so ffmpeg is told where to start and when to stop.
    EXPECT_EQ(RunShell("timeout -k 5 60 ffmpeg -nostdin -v error -live_start_index 0 -i " +
                           Quote(input) + " -t 3 -f null -",
                       out, err),
              0);
    EXPECT_EQ(ReadFile(err), "");
  }

  TempTree tree_;
};

TEST_F(PlayerTest, PlaysFromFiles) {
  MakeCamera("cam1", "320-240");
  ExpectPlays((tree_.root() / "data/cam1/Mastercam1.m3u8").string());
}

// Over HTTP, as a web player fetches it, with a camera name that holds a query and a label
// with a blank: the escaped URI lines lead to the files under their names on disk.
TEST_F(PlayerTest, PlaysOverHttpWithEscapedNames) {
  const std::string camera = "realmonitor?channel=1&subtype=0";
  MakeCamera(camera, "low res");
  fs::path portFile = tree_.root() / "port";
  std::string server =
      "import http.server, functools, sys\n"
      "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
      "h.func.log_message = lambda *a: None\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
      "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_port))\n"
      "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
      "s.serve_forever()\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("python3", "python3", "-c", server.c_str(), tree_.root().c_str(), portFile.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 5000 && !fs::exists(portFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string port = ReadFile(portFile);
  if (!port.empty()) {
    ExpectPlays("http://127.0.0.1:" + port +
                "/data/realmonitor%3Fchannel%3D1%26subtype%3D0/"
                "Masterrealmonitor%3Fchannel%3D1%26subtype%3D0.m3u8");
  } else {
    ADD_FAILURE() << "the HTTP server did not start";
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace camcore::gen
