#include "writer/internal/ingest/rtsp/operator.h"

#include <mutex>
#include <set>

#include <gtest/gtest.h>

namespace writer::ingest {
namespace {

class CaptureSink : public support::log::Sink {
 public:
  support::Status Write(std::string_view record) override {
    std::lock_guard lock(mu);
    text += record;
    return {};
  }
  std::mutex mu;
  std::string text;
};

struct Call {
  std::string dir;
  int period;
  std::string link;
  int64_t number;
  auto operator<=>(const Call&) const = default;
};

TEST(StartCameraTasksTest, OneTaskPerAddressAndOnlyFailuresReported) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = std::make_shared<support::log::Logger>(
      std::vector<std::shared_ptr<support::log::Sink>>{sink});
  std::mutex mu;
  std::set<Call> calls;
  SessionFunc session = [&](std::string_view dir, int period, const std::string& link,
                            int64_t number) -> support::Status {
    std::lock_guard lock(mu);
    calls.insert({std::string(dir), period, link, number});
    if (link.find("broken") != std::string::npos) {
      return support::Fail("dial tcp " + link + ": connection refused");
    }
    return {};
  };
  config::CameraMap cameras = {{"gate", "rtsp://admin:s3cret@127.0.0.1:8554/broken"},
                               {"yard", "rtsp://127.0.0.1:8554/video-1"},
                               {"same", "rtsp://127.0.0.1:8554/video-1"}};
  testing::internal::CaptureStderr();
  auto tasks = startCameraTasks(cameras, session, log);
  for (auto& t : tasks) t.join();
  std::string lines = testing::internal::GetCapturedStderr();

  EXPECT_EQ(tasks.size(), 3u);
  EXPECT_EQ(calls, (std::set<Call>{{"storage", 60, "rtsp://admin:s3cret@127.0.0.1:8554/broken", -1},
                                   {"storage", 60, "rtsp://127.0.0.1:8554/video-1", -1}}));
  const std::string& records = sink->text;
  EXPECT_EQ(records.find("s3cret"), std::string::npos) << records;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  EXPECT_NE(records.find("\tINFO\trtsp/operator.cc:"), std::string::npos);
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

TEST(StartCameraTasksTest, EmptyFileStartsNothing) {
  auto log = support::log::Discard();
  auto tasks = startCameraTasks(config::CameraMap{}, [](auto, auto, auto&, auto) {
    return support::Status{};
  }, log);
  EXPECT_TRUE(tasks.empty());
}

TEST(StartCameraTasksTest, BadCamerasFileIsFatal) {
  EXPECT_EXIT(
      {
        auto log = std::make_shared<support::log::Logger>(
            std::vector<std::shared_ptr<support::log::Sink>>{support::log::FdSink(2)});
        startCameraTasks(support::Result<config::CameraMap>(support::Fail("yaml: bad")),
                         [](auto, auto, auto&, auto) { return support::Status{}; }, log);
      },
      ::testing::ExitedWithCode(1),
      "\tFATAL\t.*func ParseCamerasYAML error:\t\\{\"error\": \"yaml: bad\"\\}");
}

}  // namespace
}  // namespace writer::ingest
