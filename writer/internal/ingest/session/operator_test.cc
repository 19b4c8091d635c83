#include "writer/internal/ingest/session/operator.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log/capture_testing.h"
#include "support/log/mask.h"

namespace writer::ingest::session {
namespace {

using support::log::test::CaptureSink;

struct Call {
  int Period;
  std::string Link;
  int64_t Number;
  std::string Label;
  auto operator<=>(const Call&) const = default;
};

TEST(StartCameraTasksTest, OneTaskPerAddressAndOnlyFailuresReported) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = support::log::test::CaptureLogger(sink);
  std::mutex mu;
  std::set<Call> calls;
  // Each session ends on a task of its own, after startCameraTasks has returned.
  std::mutex gate;
  std::vector<std::jthread> ends;
  SessionStart session = [&](const CameraPtr& camera, int period, const std::string& link,
                             int64_t number, std::function<void(support::Status)> done) {
    std::lock_guard lock(mu);
    calls.insert({period, link, number, camera->Camera.Label});
    support::Status st;
    if (link.find("broken") != std::string::npos) {
      st = support::Fail("dial tcp " + link + ": connection refused");
    }
    ends.emplace_back([&gate, done = std::move(done), st] {
      std::lock_guard lock(gate);  // once every session has started
      done(st);
    });
  };
  config::CameraMap cameras = {{"gate", "rtsp://admin:s3cret@127.0.0.1:8554/broken"},
                               {"yard", "rtsp://127.0.0.1:8554/video-1"},
                               {"same", "rtsp://127.0.0.1:8554/video-1"}};
  testing::internal::CaptureStderr();
  size_t started;
  {
    std::lock_guard lock(gate);
    started = startCameraTasks(cameras, session, log);
  }
  ends.clear();  // joins
  std::string lines = testing::internal::GetCapturedStderr();

  EXPECT_EQ(started, 3u);
  EXPECT_EQ(calls, (std::set<Call>{{60, "rtsp://admin:s3cret@127.0.0.1:8554/broken", -1, "gate"},
                                   {60, "rtsp://127.0.0.1:8554/video-1", -1, "yard"},
                                   {60, "rtsp://127.0.0.1:8554/video-1", -1, "same"}}));
  const std::string& records = sink->Text();
  EXPECT_EQ(records.find("s3cret"), std::string::npos) << records;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  EXPECT_NE(records.find("\tINFO\tsession/operator.cc:"), std::string::npos);
  EXPECT_NE(records.find("start process camera:\t{\"link\": "
                         "\"rtsp://admin:xxxxx@127.0.0.1:8554/broken\"}\n"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("procRTSP function error for camera:\t{\"link\": "
                         "\"rtsp://admin:xxxxx@127.0.0.1:8554/broken\", \"error\": \"dial tcp "
                         "rtsp://admin:xxxxx@127.0.0.1:8554/broken: connection refused\"}\n"),
            std::string::npos)
      << records;
  size_t errors = 0;
  for (size_t p = records.find("\tERROR\t"); p != std::string::npos;
       p = records.find("\tERROR\t", p + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u);  // sessions that end without error leave nothing
  EXPECT_NE(lines.find(" start process camera:  rtsp://127.0.0.1:8554/video-1\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" procRTSP function error for camera:  "
                       "rtsp://admin:xxxxx@127.0.0.1:8554/broken\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("connection refused"), std::string::npos);  // error only in the log
}

// The names the sessions of one cameras file get, by label: the address's, then its
// alternative's when it has one.
std::map<std::string, std::vector<std::string>> NamesOfSessions(const config::CameraMap& cameras) {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> got;
  SessionStart session = [&](const CameraPtr& camera, int, const std::string& link, int64_t,
                             std::function<void(support::Status)> done) {
    const config::Camera& c = camera->Camera;
    std::vector<std::string> names = {c.NameAt(link)};
    if (c.Alternative != link) names.push_back(c.NameAt(c.Alternative));
    std::lock_guard lock(mu);
    got[c.Label] = names;
    done({});
  };
  testing::internal::CaptureStderr();
  startCameraTasks(cameras, session, support::log::Discard());
  testing::internal::GetCapturedStderr();
  return got;
}

TEST(StartCameraTasksTest, CamerasNeverShareADirectory) {
  using Names = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* What;
    config::CameraMap Cameras;
    Names Want;
  } cases[] = {
      {"alone, the last part",
       {{"a", "rtsp://10.0.0.3/front"}, {"b", "rtsp://10.0.0.4/back/video-1"}},
       {{"a", {"front"}}, {"b", {"video-1", "video-2"}}}},
      {"the same last part, also through an alternative: the host in front",
       {{"a", "rtsp://10.0.0.1/Streaming/video-1"},
        {"b", "rtsp://10.0.0.2:8554/other/video-2"},
        {"c", "rtsp://10.0.0.3/front"}},
       {{"a", {"10.0.0.1-video-1", "10.0.0.1-video-2"}},
        {"b", {"10.0.0.2-8554-video-2", "10.0.0.2-8554-video-1"}},
        {"c", {"front"}}}},
      {"channels of one recorder: the whole path",
       {{"ch1", "rtsp://10.0.0.5/ch1/main"}, {"ch2", "rtsp://10.0.0.5/ch2/main"}},
       {{"ch1", {"10.0.0.5-ch1-main"}}, {"ch2", {"10.0.0.5-ch2-main"}}}},
      {"one address under two labels: the labels",
       {{"gate", "rtsp://admin:abcd1234@10.0.0.5/live"},
        {"door", "rtsp://admin:abcd1234@10.0.0.5/live"}},
       {{"gate", {"gate"}}, {"door", {"door"}}}},
      {"labels made safe into one text: numbered",
       {{"a\n", "rtsp://10.0.0.5/live"}, {"a/", "rtsp://10.0.0.5/live"}},
       {{"a\n", {"a--1"}}, {"a/", {"a--2"}}}},
      {"a label meeting another camera's name: both move on",
       {{"c", "rtsp://h9/front"}, {"front", "rtsp://h/live"}, {"other", "rtsp://h/live"}},
       {{"c", {"h9-front"}}, {"front", {"front-2"}}, {"other", {"other"}}}},
  };
  for (const auto& c : cases) {
    Names got = NamesOfSessions(c.Cameras);
    EXPECT_EQ(got, c.Want) << c.What;
    std::set<std::string> all;
    size_t count = 0;
    for (const auto& [label, names] : got) {
      all.insert(names.begin(), names.end());
      count += names.size();
    }
    EXPECT_EQ(all.size(), count) << c.What;
  }
}

// Every character a password may hold, raw: the mask follows the address's structure, so no
// piece of the password reaches the start record, the error record or the progress lines.
TEST(StartCameraTasksTest, PasswordsAreMaskedWhateverTheyHold) {
  const std::string chars[] = {"-",  ".",  "_", "~",   "!", "$", "(", ")", "*",
                               "+",  ",",  "=", ":",   "&", ";", "#", "'", "\"",
                               " ",  "\t", "%", "%41", "@", "/", "?", "[", "]",
                               "\\", "{",  "}", "|",   "^", "`", "<", ">", "\xc3\xa9"};
  int port = 554;
  for (const std::string& ch : chars) {
    std::string password = "pa" + ch + "ss4321";
    // A port of its own per address: the same progress line twice within a second is withheld.
    std::string hostPath = "192.0.2.10:" + std::to_string(++port) + "/video-1";
    std::string link = "rtsp://admin:" + password + "@" + hostPath;
    auto sink = std::make_shared<CaptureSink>();
    auto log = support::log::test::CaptureLogger(sink);
    SessionStart session = [](const CameraPtr&, int, const std::string& link, int64_t,
                              std::function<void(support::Status)> done) {
      done(support::Fail("dial " + link + ": no route to host"));
    };
    testing::internal::CaptureStderr();
    startCameraTasks(config::CameraMap{{"cam", link}}, session, log);
    std::string lines = testing::internal::GetCapturedStderr();
    for (const std::string& piece : {password, std::string("ss4321")}) {
      EXPECT_EQ(sink->Text().find(piece), std::string::npos) << ch << "\n" << sink->Text();
      EXPECT_EQ(lines.find(piece), std::string::npos) << ch << "\n" << lines;
    }
    // The user, host, port and path stay readable.
    EXPECT_NE(sink->Text().find("admin:xxxxx@" + hostPath + "\"}"), std::string::npos)
        << ch << "\n"
        << sink->Text();
    EXPECT_NE(sink->Text().find("\"error\": \"dial rtsp://admin:xxxxx@" + hostPath +
                                ": no route to host\""),
              std::string::npos)
        << ch << "\n"
        << sink->Text();
    EXPECT_NE(lines.find(" start process camera:  rtsp://admin:xxxxx@" + hostPath + "\n"),
              std::string::npos)
        << ch << "\n"
        << lines;
  }
}

TEST(StartCameraTasksTest, EmptyFileStartsNothing) {
  auto log = support::log::Discard();
  bool called = false;
  size_t started = startCameraTasks(
      config::CameraMap{}, [&](auto&, auto, auto&, auto, auto) { called = true; }, log);
  EXPECT_EQ(started, 0u);
  EXPECT_FALSE(called);
}

TEST(StartCameraTasksTest, BadCamerasFileIsFatal) {
  EXPECT_EXIT(
      {
        auto log = std::make_shared<support::log::Logger>(
            std::vector<std::shared_ptr<support::log::Sink>>{support::log::FdSink(2)});
        startCameraTasks(
            support::Result<config::CameraMap>(support::Fail("yaml: bad")),
            [](auto&, auto, auto&, auto, auto done) { done({}); }, log);
      },
      testing::ExitedWithCode(1),
      "\tFATAL\t.*func ParseCamerasYAML error:\t\\{\"error\": \"yaml: bad\"\\}");
}

}  // namespace
}  // namespace writer::ingest::session
