// The real writer with a cameras file of addresses in the forms cameras and recorders use,
// passwords with the characters that used to break masking, against GStreamer's RTSP server:
// no secret reaches any file of the storage tree, any file name, standard output or standard
// error, and two channels of one recorder record into two directories.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/testing/subprocess.h"
#include "tests/support/test_camera.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::Subprocess;
using support::test::WaitFor;

// Raw in the address: what a cameras file holds when a user pastes a camera's password.
constexpr std::string_view kPassword = "Pw&d;9#x'q\" 1\t7";
constexpr std::string_view kSecrets[] = {kPassword,   "Pw&d;9#x", "Qu3ry5ecret",
                                         "Se/cret32", "cret32",   "T0kenValue99"};

// A YAML double-quoted scalar.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The segment files of a camera directory's resolution directories.
std::vector<fs::path> Segments(const fs::path& camDir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(camDir, ec)) {
    if (e.path().extension() == ".tavex" && e.file_size(ec) > 8) out.push_back(e.path());
  }
  return out;
}

// The stream identifier at the front of a segment file.
std::string StreamID(const fs::path& segment) {
  std::string bytes = ReadFile(segment.string());
  if (bytes.size() < 4) return "";
  uint32_t n = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
               static_cast<uint8_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return n > bytes.size() - 4 ? "" : bytes.substr(4, n);
}

TEST(SecretsEndToEndTest, NoSecretAnywhereAndOneDirectoryPerCamera) {
  std::string bin = std::getenv("WRITER_BIN") ? std::getenv("WRITER_BIN") : "";
  ASSERT_FALSE(bin.empty());
  tests::TestCameraOptions opt;
  opt.Path = "/a/main";
  opt.AlsoPaths = {"/b/main"};  // one stream under two paths that end alike
  opt.User = "admin";
  opt.Password = std::string(kPassword);
  auto camera = tests::TestCamera::Start(opt);
  ASSERT_TRUE(camera) << camera.error().Text();
  std::string host = (*camera)->URL().substr(7, (*camera)->URL().find('/', 7) - 7);
  std::string port = host.substr(host.find(':') + 1);
  std::string base = "rtsp://admin:" + std::string(kPassword) + "@" + host;

  std::string home = support::test::MakeTempDir("orv_secrets_home_");
  ASSERT_FALSE(home.empty());
  // Outside the home directory, whose every byte is searched below.
  std::string cameras = home + "-cameras.yaml";
  std::ofstream(cameras) << "a: " << Quoted(base + "/a/main") << "\n"
                         << "b: " << Quoted(base + "/b/main") << "\n"
                         << "c: " << Quoted("rtsp://admin:Qu3ry5ecret@" + host + "?channel=1")
                         << "\n"
                         << "d: " << Quoted("rtsp://admin:Se/cret32@" + host) << "\n"
                         << "e: "
                         << Quoted("rtsp://" + host + "/a/main?user=admin&token=T0kenValue99")
                         << "\n"
                         << "f: " << Quoted("rtsp://" + host + "/line\nbreak") << "\n";

  Subprocess::Options run;
  run.Argv = {bin, "--cameras", cameras, "--metrics-port", "0"};
  run.Env = {{"HOME", home}, {"TZ", "UTC"}};
  run.StdoutPath = home + "/stdout.txt";
  run.StderrPath = home + "/stderr.txt";
  auto writer = Subprocess::Start(run);
  ASSERT_TRUE(writer) << writer.error().Text();

  fs::path data = fs::path(home) / "storage" / "data";
  std::string a = "127.0.0.1-" + port + "-a-main", b = "127.0.0.1-" + port + "-b-main";
  // Recording starts at the next minute boundary.
  bool recorded =
      WaitFor([&] { return !Segments(data / a).empty() && !Segments(data / b).empty(); }, 100s);
  writer->Kill();
  ASSERT_TRUE(recorded) << ReadFile(home + "/stderr.txt");

  std::set<std::string> dirs;
  for (const auto& e : fs::directory_iterator(data)) dirs.insert(e.path().filename().string());
  std::set<std::string> want = {
      a, b, "127.0.0.1-" + port, "camera", "main?user=xxxxx&token=xxxxx", "line-break"};
  EXPECT_EQ(dirs, want);
  for (const auto& dir : {a, b}) {
    for (const auto& seg : Segments(data / dir)) EXPECT_EQ(StreamID(seg), dir) << seg;
  }

  // Every byte the run left: files of the storage tree, their names, the two streams.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    all += e.path().string() + "\n";
    if (e.is_regular_file()) all += ReadFile(e.path().string());
  }
  for (std::string_view secret : kSecrets) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // The masked addresses are there: the user, host, port and path stay readable.
  std::string out = ReadFile(home + "/stdout.txt");
  EXPECT_NE(out.find("\"rtsp://admin:xxxxx@" + host + "/a/main\""), std::string::npos) << out;
  // No line of the outside text starts a line of its own.
  std::string err = ReadFile(home + "/stderr.txt");
  std::regex progress(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::regex record(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\S*\t[A-Z]+\t.*)");
  std::istringstream errLines(err), outLines(out);
  for (std::string line; std::getline(errLines, line);) {
    EXPECT_TRUE(std::regex_match(line, progress)) << line;
  }
  for (std::string line; std::getline(outLines, line);) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
  fs::remove_all(home);
  fs::remove(cameras);
}

}  // namespace
