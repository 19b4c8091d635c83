#include "writer/internal/metrics/metrics.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/metrics/endpoint.h"
#include "support/metrics/testing.h"
#include "support/metrics/text_format.h"

namespace writer::metrics {
namespace {

using namespace support::metrics::testutil;

std::string exposition() {
  auto registry = newRegistry();
  EXPECT_TRUE(registry) << registry.error().Text();
  return registry ? support::metrics::TextFormat((*registry)->Gather()) : "";
}

TEST(WriterMetrics, PromtoolObjectsOnlyToTheGaugeSuffix) {
  PromtoolResult check = CheckWithPromtool(exposition());
  // The gauge's name is fixed with a "_total" suffix, which the lint flags; nothing else may.
  EXPECT_EQ(check.status, 3) << check.output;
  EXPECT_EQ(check.output,
            "active_rtsp_cameras_total non-counter metrics should not have \"_total\" suffix\n");
}

TEST(WriterMetrics, ActiveCamerasScrapedFromZero) {
  auto registry = newRegistry();
  ASSERT_TRUE(registry);
  auto endpoint = support::metrics::Endpoint::Listen(**registry, 0);
  ASSERT_TRUE(endpoint) << endpoint.error().Text();
  support::Status served;
  std::jthread server([&] { served = (*endpoint)->Serve(); });
  const int port = (*endpoint)->Port();

  std::string body = HttpRequest(port, "GET", "/metrics").body;
  EXPECT_NE(body.find("# HELP active_rtsp_cameras_total Количество активных RTSP-потоков камер "
                      "(запущенных задач записи)\n# TYPE active_rtsp_cameras_total gauge\n"
                      "active_rtsp_cameras_total 0\n"),
            std::string::npos)
      << body;
  ActiveCameras.Add(1);
  ActiveCameras.Add(1);
  EXPECT_NE(HttpRequest(port, "GET", "/metrics").body.find("\nactive_rtsp_cameras_total 2\n"),
            std::string::npos);
  ActiveCameras.Sub(1);
  ActiveCameras.Sub(1);
  EXPECT_NE(HttpRequest(port, "GET", "/metrics").body.find("\nactive_rtsp_cameras_total 0\n"),
            std::string::npos);
  for (const char* name : {"process_cpu_seconds_total", "process_threads"}) {
    EXPECT_NE(body.find(std::string("\n# TYPE ") + name + " "), std::string::npos) << name;
  }

  (*endpoint)->Stop();
  server.join();
  EXPECT_TRUE(served);
}

TEST(WriterMetrics, TakenPortPrintsOneErrorLineAndReturns) {
  TakenPortRun run = ServeOnTakenPort(serveMetrics);
  EXPECT_TRUE(IsTakenPortLine(run.err, run.port)) << run.err;
}

}  // namespace
}  // namespace writer::metrics
