/*
 * Checks the writer's metrics as a scraper would see them: as exposition text, over HTTP and
 * through promtool's lint. The metrics are globals shared by all tests in the process, so a test
 * that changes the camera count must bring it back, and the per-camera test uses names of its own.
 */
#include "writer/internal/metrics/metrics.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/metrics/endpoint.h"
#include "support/metrics/metrics_testing.h"
#include "support/metrics/text_format.h"
#include "writer/internal/metrics/camera_stats.h"

namespace writer::metrics {
namespace {

using namespace support::metrics::test;

// Gathers once from a fresh registry; the values live in the globals, so they do not depend on
// which registry reads them. A registry that fails to build is reported and gives an empty text.
std::string exposition() {
  auto registry = newRegistry();
  EXPECT_TRUE(registry) << registry.error().Text();
  return registry ? support::metrics::TextFormat((*registry)->Gather()) : "";
}

TEST(WriterMetrics, PromtoolObjectsOnlyToTheGaugeSuffix) {
  PromtoolResult check = CheckWithPromtool(exposition());
  // The gauge's name is fixed with a "_total" suffix, which the lint flags; nothing else may.
  EXPECT_EQ(check.Status, 3) << check.Output;
  // Compares the whole output, so a lint message about any other metric fails the test too.
  EXPECT_EQ(check.Output,
            "active_rtsp_cameras_total non-counter metrics should not have \"_total\" suffix\n");
}

// Relies on no session being counted when it starts, and takes off the two it adds.
TEST(WriterMetrics, ActiveCamerasScrapedFromZero) {
  auto registry = newRegistry();
  ASSERT_TRUE(registry);
  auto endpoint = support::metrics::Endpoint::Listen(**registry, 0);
  ASSERT_TRUE(endpoint) << endpoint.error().Text();
  // Written by the server thread, so it may be read only after the join at the end.
  support::Status served;
  std::jthread server([&] { served = (*endpoint)->Serve(); });
  const int port = (*endpoint)->Port();

  std::string body = HttpRequest(port, "GET", "/metrics").Body;
  EXPECT_NE(body.find("# HELP active_rtsp_cameras_total Количество активных RTSP-потоков камер "
                      "(запущенных задач записи)\n# TYPE active_rtsp_cameras_total gauge\n"
                      "active_rtsp_cameras_total 0\n"),
            std::string::npos)
      << body;
  ActiveCameras.Add(1);
  ActiveCameras.Add(1);
  // The line break in front ties the match to the start of the sample line, and the one behind
  // keeps 2 from matching 20.
  EXPECT_NE(HttpRequest(port, "GET", "/metrics").Body.find("\nactive_rtsp_cameras_total 2\n"),
            std::string::npos);
  ActiveCameras.Sub(1);
  ActiveCameras.Sub(1);
  EXPECT_NE(HttpRequest(port, "GET", "/metrics").Body.find("\nactive_rtsp_cameras_total 0\n"),
            std::string::npos);
  for (const char* name : {"process_cpu_seconds_total", "process_threads"}) {
    EXPECT_NE(body.find(std::string("\n# TYPE ") + name + " "), std::string::npos) << name;
  }

  (*endpoint)->Stop();
  server.join();
  EXPECT_TRUE(served);
}

TEST(WriterMetrics, PerCameraValuesLabelledByNameOnly) {
  auto cam = Camera("video-1");
  cam->SessionUp(true);
  cam->Transport(true);
  for (int i = 0; i < 3; ++i) cam->Received(1000);
  cam->Stored(1000);
  cam->Stored(1000);
  // Comes after the two Stored calls on purpose: they set storing to 1 and this sets it back to 0,
  // while the stored counters keep their 2 records and 2000 bytes.
  cam->WriteFailed();
  cam->Dropped(5);
  // Dropped adds up instead of replacing, so 5 and 2 are expected as 7.
  cam->Dropped(2);
  cam->PacketsLost(4);
  cam->Restarted();
  cam->StartFailed();
  cam->SegmentStarted(std::chrono::sys_seconds{std::chrono::seconds{1743516300}});
  // A second name gets its own row, whose storing value stays 1 although the first camera's is 0.
  // Its punctuation must come out unchanged in the label.
  Camera("cam?user=a&password=xxxxx")->Stored(10);
  // Compares pointers: asking again for a name must return the same object, not an equal one.
  EXPECT_EQ(Camera("video-1"), cam);  // one row per name, whatever session asks

  std::string text = exposition();
  for (const char* line : {
           "orv_camera_session_up{camera=\"video-1\"} 1\n",
           "orv_camera_storing{camera=\"video-1\"} 0\n",
           "orv_camera_storing{camera=\"cam?user=a&password=xxxxx\"} 1\n",
           "orv_camera_transport_tcp{camera=\"video-1\"} 1\n",
           "orv_camera_access_units_received_total{camera=\"video-1\"} 3\n",
           "orv_camera_received_bytes_total{camera=\"video-1\"} 3000\n",
           "orv_camera_access_units_stored_total{camera=\"video-1\"} 2\n",
           "orv_camera_stored_bytes_total{camera=\"video-1\"} 2000\n",
           "orv_camera_rtp_packets_lost_total{camera=\"video-1\"} 4\n",
           "orv_camera_restarts_total{camera=\"video-1\"} 1\n",
           "orv_camera_segment_start_time_seconds{camera=\"video-1\"} 1.7435163e+09\n",
           "orv_camera_write_errors_total{camera=\"video-1\"} 1\n",
           "# TYPE orv_camera_write_errors_total counter\n",
           "orv_camera_access_units_dropped_total{camera=\"video-1\"} 7\n",
           "# TYPE orv_camera_access_units_dropped_total counter\n",
           "orv_camera_start_failures_total{camera=\"video-1\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Linted again now that the camera rows hold values, which may add no message to the known one.
  PromtoolResult check = CheckWithPromtool(text);
  EXPECT_EQ(check.Output,
            "active_rtsp_cameras_total non-counter metrics should not have \"_total\" suffix\n");
}

// Serving on a port already in use must return instead of hanging or ending the process, with the
// error as its one line.
TEST(WriterMetrics, TakenPortPrintsOneErrorLineAndReturns) {
  TakenPortRun run = ServeOnTakenPort(serveMetrics);
  EXPECT_TRUE(IsTakenPortLine(run.Err, run.Port)) << run.Err;
}

}  // namespace
}  // namespace writer::metrics
