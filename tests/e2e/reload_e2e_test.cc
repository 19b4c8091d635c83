// The real writer against GStreamer's RTSP server with four mounts, its cameras file changed
// under it and SIGHUP sent: a new camera stores, a removed one stops with its last file whole,
// a changed one restarts, a broken or empty file changes nothing, and a camera that did not
// change goes through twenty reloads without a new session or a new file.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "reader/internal/unpacker/unpack.h"
#include "support/testing/subprocess.h"
#include "tests/support/test_camera.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::test::ReadFile;
using support::test::Subprocess;
using support::test::WaitFor;

class Count : public reader::unpacker::SegmentVisitor {
 public:
  support::Status OnPacket(writer::storage::InterleavedPacket&) override {
    ++Records;
    return {};
  }
  int Records = 0;
};

// Segment files of a camera directory, by name (their names sort by time within a run).
std::map<std::string, uintmax_t> Segments(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tavex") out[it->path().string()] = it->file_size(ec);
  }
  return out;
}

uintmax_t Bytes(const std::string& dir) {
  uintmax_t n = 0;
  for (const auto& [p, s] : Segments(dir)) n += s;
  return n;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ReloadEndToEnd, OnlyTheDifferenceIsApplied) {
  const char* bin = std::getenv("WRITER_BIN");
  ASSERT_TRUE(bin);
  tests::TestCameraOptions opt;
  opt.Path = "/m1";
  opt.AlsoPaths = {"/m2", "/m3", "/m4"};
  auto camera = tests::TestCamera::Start(opt);
  ASSERT_TRUE(camera) << camera.error().Text();
  const std::string url = (*camera)->URL(), base = url.substr(0, url.rfind('/'));
  std::string home = support::test::MakeTempDir("orv_reload_");
  ASSERT_FALSE(home.empty());
  const std::string cameras = home + "/cameras.yaml", data = home + "/storage/data/";
  auto write = [&](const std::string& yaml) { std::ofstream(cameras) << yaml; };
  write("a: " + base + "/m1\nb: " + base + "/m2\n");
  Subprocess::Options run;
  run.Argv = {bin,
              "--cameras",
              cameras,
              "--metrics-port",
              std::to_string(support::test::FreePort()),
              "--http-listen",
              "127.0.0.1:0"};
  run.Env = {{"HOME", home}, {"TZ", "UTC"}};
  run.StderrPath = home + "/writer.err";
  auto writer = Subprocess::Start(run);
  ASSERT_TRUE(writer) << writer.error().Text();
  auto err = [&] { return ReadFile(home + "/writer.err"); };
  auto mainLog = [&] {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home + "/storage/logs", ec)) {
      text += ReadFile(e.path().string());
    }
    return text;
  };
  auto starts = [&](const std::string& mount) {
    return Occurrences(err(), "start process camera:  " + base + "/" + mount + "\n");
  };
  auto hangUp = [&](const std::string& yaml) {
    write(yaml);
    ASSERT_EQ(::kill(writer->pid(), SIGHUP), 0);
  };
  ASSERT_TRUE(
      WaitFor([&] { return Bytes(data + "m1") > 20000 && Bytes(data + "m2") > 20000; }, 30s))
      << err();
  auto aFiles = Segments(data + "m1").size();

  // Added: stores soon after the hang-up.
  auto sent = Clock::now();
  hangUp("a: " + base + "/m1\nb: " + base + "/m2\nc: " + base + "/m3\n");
  ASSERT_TRUE(WaitFor([&] { return Bytes(data + "m3") > 1000; }, 20s)) << err();
  std::cout << "added camera stored "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
            << " ms after SIGHUP\n";

  // Removed: stops, its last file whole.
  hangUp("a: " + base + "/m1\nc: " + base + "/m3\n");
  ASSERT_TRUE(WaitFor([&] { return mainLog().find("camera removed:") != std::string::npos; }, 10s))
      << mainLog();
  // Stopped within two seconds: nothing more reaches its files after that.
  std::this_thread::sleep_for(2s);
  uintmax_t bBytes = Bytes(data + "m2");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Bytes(data + "m2"), bBytes);
  for (const auto& [path, size] : Segments(data + "m2")) {
    auto src = reader::unpacker::FileSource::Open(path);
    ASSERT_TRUE(src) << path;
    Count c;
    EXPECT_TRUE(reader::unpacker::ReadSegmentFile(*src, c).has_value()) << path;
  }

  // Changed transport: restarts with it; the others are untouched.
  size_t cStarts = starts("m3");
  hangUp("a: " + base + "/m1\nc: {url: '" + base + "/m3', transport: tcp}\n");
  ASSERT_TRUE(WaitFor([&] { return starts("m3") == cStarts + 1; }, 20s)) << err();

  // A broken file and an empty one change nothing; twenty reloads of the same file neither.
  // Signals sent before the last was taken merge into one: each waits for its record.
  auto refused = [&] { return Occurrences(err(), "cameras file reload error"); };
  auto reloaded = [&] { return Occurrences(mainLog(), "cameras file reloaded:"); };
  for (const char* bad : {"a: [unclosed\n", ""}) {
    size_t before = refused();
    hangUp(bad);
    ASSERT_TRUE(WaitFor([&] { return refused() == before + 1; }, 10s)) << err();
  }
  for (int i = 0; i < 20; ++i) {
    size_t before = reloaded();
    hangUp("a: " + base + "/m1\nc: {url: '" + base + "/m3', transport: tcp}\n");
    ASSERT_TRUE(WaitFor([&] { return reloaded() == before + 1; }, 10s)) << mainLog();
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(starts("m1"), 1u) << err();
  EXPECT_EQ(starts("m3"), cStarts + 1) << err();
  // No file of a's but the ones its minute boundaries made.
  auto aNow = Segments(data + "m1");
  EXPECT_LE(aNow.size(), aFiles + 2);
  EXPECT_GT(Bytes(data + "m1"), 0u);
  writer->Kill();
  fs::remove_all(home);
}

}  // namespace
