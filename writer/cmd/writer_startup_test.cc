// Runs the real writer program with its home in a temporary directory.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/testing/subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::Subprocess;
using support::test::WaitFor;

class WriterStartupTest : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = std::getenv("WRITER_BIN");
    ASSERT_FALSE(bin_.empty());
    home_ = support::test::MakeTempDir("orv_writer_home_");
    ASSERT_FALSE(home_.empty());
    cameras_ = home_ + "/cameras.yaml";
    port_ = support::test::FreePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    process_.reset();
    fs::remove_all(home_);
  }

  void WriteCameras(const std::string& yaml) { std::ofstream(cameras_) << yaml; }

  void Start(std::vector<std::string> args = {}) {
    Subprocess::Options opt;
    opt.Argv = {bin_, "--cameras", cameras_, "--metrics-port", std::to_string(port_)};
    opt.Argv.insert(opt.Argv.end(), args.begin(), args.end());
    opt.Env = {{"HOME", home_}, {"TZ", "UTC"}};
    opt.StdoutPath = home_ + "/stdout.txt";
    opt.StderrPath = home_ + "/stderr.txt";
    auto p = Subprocess::Start(opt);
    ASSERT_TRUE(p) << p.error().Text();
    process_.emplace(std::move(*p));
  }

  // The one main log file of the run, or "" while there is none.
  std::string MainLogPath() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ + "/storage/logs", ec)) {
      return e.path().string();
    }
    return "";
  }
  std::string MainLog() {
    std::string p = MainLogPath();
    return p.empty() ? "" : ReadFile(p);
  }
  std::string Stdout() { return ReadFile(home_ + "/stdout.txt"); }
  std::string Stderr() { return ReadFile(home_ + "/stderr.txt"); }

  std::string bin_, cameras_, home_;
  int port_ = 0;
  std::optional<Subprocess> process_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(WriterStartupTest, StartsOneTaskPerCameraLogsEverywhereAndHidesPasswords) {
  // Nothing listens on port 1: those two cameras keep being tried; the third can't be parsed.
  WriteCameras(
      "gate: rtsp://admin:Sup3rSecret@127.0.0.1:1/video-1\n"
      "yard: rtsp://127.0.0.1:1/cam?user=a&password=Sup3rSecret\n"
      "door: http://admin:Sup3rSecret@127.0.0.1/x\n");
  Start();
  ASSERT_TRUE(
      WaitFor([&] { return Count(MainLog(), "procRTSP function error for camera:") == 1; }, 10s))
      << MainLog();
  ASSERT_TRUE(WaitFor([&] { return Count(Stderr(), "medias not found for camera:  ") >= 2; }, 10s))
      << Stderr();

  std::string log = MainLog();
  EXPECT_TRUE(std::regex_search(MainLogPath(),
                                std::regex("/storage/logs/writer-main_\\d\\d-\\d\\d-\\d\\d_\\d\\d-"
                                           "\\d\\d-\\d{4}\\.log$")))
      << MainLogPath();
  EXPECT_EQ(Count(log, "\tINFO\t"), 3u);
  EXPECT_NE(log.find("start process camera:\t{\"link\": "
                     "\"rtsp://admin:xxxxx@127.0.0.1:1/video-1\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("start process camera:\t{\"link\": "
                     "\"rtsp://127.0.0.1:1/cam?user=a&password=xxxxx\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("procRTSP function error for camera:\t{\"link\": "
                     "\"http://admin:xxxxx@127.0.0.1/x\", \"error\": "),
            std::string::npos)
      << log;
  EXPECT_TRUE(WaitFor([&] { return Stdout() == MainLog(); }, 5s)) << Stdout();
  EXPECT_TRUE(std::regex_search(
      Stderr(), std::regex("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d start process camera:  "
                           "rtsp://admin:xxxxx@127.0.0.1:1/video-1\n")))
      << Stderr();
  // The per-camera log of a camera that can't be reached, named after its address.
  std::string camLogs;
  for (const auto& dir : {"video-1", "cam?user=xxxxx&password=xxxxx"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ + "/storage/data/" + dir, ec)) {
      camLogs += ReadFile(e.path().string());
    }
  }
  EXPECT_NE(camLogs.find("medias not found for camera:\t{\"error\": "), std::string::npos)
      << camLogs;
  std::string all = log + Stdout() + Stderr() + camLogs;
  for (const auto& e : fs::recursive_directory_iterator(home_)) all += e.path().string() + "\n";
  EXPECT_EQ(all.find("Sup3rSecret"), std::string::npos) << all;

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  int status = 0;
  std::string body;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto res = client.Get("/metrics");
        if (!res) return false;
        status = res->status;
        body = res->body;
        return true;
      },
      10s));
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\nactive_rtsp_cameras_total "), std::string::npos) << body;
  EXPECT_NE(body.find("process_resident_memory_bytes"), std::string::npos);
  EXPECT_FALSE(process_->WaitExit(0ms).has_value());  // still running with no camera left
}

TEST_F(WriterStartupTest, HangUpReloadsTheCamerasFileAndTerminateStops) {
  WriteCameras("gate: rtsp://127.0.0.1:1/video-1\n");
  Start({"--http-listen", "127.0.0.1:0"});
  auto starts = [&] { return Count(MainLog(), "start process camera:"); };
  ASSERT_TRUE(WaitFor([&] { return starts() == 1; }, 10s)) << MainLog();
  auto hangUp = [&](const std::string& yaml) {
    WriteCameras(yaml);
    ASSERT_EQ(::kill(process_->pid(), SIGHUP), 0);
  };
  // A new camera starts; the one that did not change is not touched.
  hangUp("gate: rtsp://127.0.0.1:1/video-1\nyard: rtsp://127.0.0.1:1/video-2\n");
  ASSERT_TRUE(WaitFor([&] { return Count(MainLog(), "cameras file reloaded:") == 1; }, 10s))
      << MainLog();
  ASSERT_TRUE(WaitFor([&] { return starts() == 2; }, 10s)) << MainLog();
  EXPECT_NE(MainLog().find("\"rtsp://127.0.0.1:1/video-2\""), std::string::npos) << MainLog();
  // A file that does not parse is refused whole, said in the log and on stderr, and counted.
  hangUp("gate: [unclosed\n");
  const std::string refused = "cameras file reload error, the running cameras stay:";
  ASSERT_TRUE(WaitFor([&] { return Count(MainLog(), refused) == 1; }, 10s)) << MainLog();
  EXPECT_TRUE(WaitFor([&] { return Count(Stderr(), refused) == 1; }, 5s)) << Stderr();
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\norv_config_reload_failures_total 1\n"), std::string::npos)
      << res->body;
  // A removed camera stops; the other is still not restarted.
  hangUp("yard: rtsp://127.0.0.1:1/video-2\n");
  ASSERT_TRUE(WaitFor([&] { return Count(MainLog(), "camera removed:") == 1; }, 10s)) << MainLog();
  EXPECT_EQ(starts(), 2);
  EXPECT_FALSE(process_->WaitExit(0ms).has_value());
  // SIGTERM stops every camera and ends the process with status 0.
  ASSERT_EQ(::kill(process_->pid(), SIGTERM), 0);
  auto status = process_->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(MainLog().find("stopping:"), std::string::npos) << MainLog();
}

TEST_F(WriterStartupTest, UnwritableLogStillReachesStdout) {
  fs::create_directories(home_ + "/storage");
  std::ofstream(home_ + "/storage/logs") << "a file where the logs directory should be";
  WriteCameras("gate: ftp://127.0.0.1:1/video-1\n");
  Start();
  ASSERT_TRUE(
      WaitFor([&] { return Count(Stdout(), "procRTSP function error for camera:") == 1; }, 10s))
      << Stdout() << Stderr();
  EXPECT_NE(Stdout().find("start process camera:\t{\"link\": \"ftp://127.0.0.1:1/video-1\"}"),
            std::string::npos);
  EXPECT_NE(Stderr().find("Can't create directory:"), std::string::npos) << Stderr();
  EXPECT_NE(Stderr().find("write error: "), std::string::npos) << Stderr();
  EXPECT_FALSE(process_->WaitExit(0ms).has_value());
}

TEST_F(WriterStartupTest, BadCamerasFileEndsWithStatusOneAndAFatalRecord) {
  struct Case {
    const char* Name;
    std::optional<std::string> Yaml;  // nullopt: no file at all
    const char* Error;
  } cases[] = {
      {"missing", std::nullopt, "No such file or directory"},
      {"not yaml", "gate: [unclosed\n", "yaml: yaml-cpp: error at line"},
      {"nested", "gate:\n  url:\n    host: h\n", "must be text"},
      {"twice", "a: rtsp://h/1\na: rtsp://h/2\n", "is defined twice"},
      {"empty", "", "the cameras file lists no cameras"},
      {"null address", "gate: ~\n", "the address is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(cameras_);
    fs::remove_all(home_ + "/storage");
    if (c.Yaml) WriteCameras(*c.Yaml);
    Start();
    auto status = process_->WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string log = MainLog();
    EXPECT_EQ(Count(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("\tFATAL\t"), std::string::npos) << log;
    EXPECT_NE(log.find("func ParseCamerasYAML error:\t{\"error\": \""), std::string::npos) << log;
    EXPECT_NE(log.find(c.Error), std::string::npos) << log;
    EXPECT_EQ(Stdout(), log);
    EXPECT_NE(Stderr().find("cameras file error: "), std::string::npos) << Stderr();
    EXPECT_NE(Stderr().find(c.Error), std::string::npos) << Stderr();
    process_.reset();
  }
}

TEST_F(WriterStartupTest, CommandLineHelpVersionAndBadOptions) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Out;  // a part of standard output
    std::string Err;  // a part of standard error
  } cases[] = {
      {{"--help"},
       0,
       "cameras file (default: " + std::string(std::getenv("WRITER_CAMERAS")) + ")\n",
       ""},
      {{"--version"}, 0, "writer ", ""},
      {{"--metrics-port", "70000"}, 2, "", "writer: option --metrics-port: out of range"},
      {{"cameras.yaml"},
       2,
       "",
       "writer: unexpected argument \"cameras.yaml\"\nTry 'writer --help'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    Subprocess::Options opt;
    opt.Argv = {bin_};
    opt.Argv.insert(opt.Argv.end(), c.Args.begin(), c.Args.end());
    opt.Env = {{"HOME", home_}};
    opt.StdoutPath = home_ + "/stdout.txt";
    opt.StderrPath = home_ + "/stderr.txt";
    auto p = Subprocess::Start(opt);
    ASSERT_TRUE(p) << p.error().Text();
    auto status = p->WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.Status);
    EXPECT_NE(Stdout().find(c.Out), std::string::npos) << Stdout();
    EXPECT_NE(Stderr().find(c.Err), std::string::npos) << Stderr();
    if (c.Out.empty()) {
      EXPECT_EQ(Stdout(), "");
    }
    if (c.Err.empty()) {
      EXPECT_EQ(Stderr(), "");
    }
    EXPECT_FALSE(fs::exists(home_ + "/storage"));  // nothing started
  }
}

}  // namespace
