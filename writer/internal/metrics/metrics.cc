/*
 * Builds on one process-wide gauge and the per-camera table. serveMetrics and newRegistry each
 * list the same two collectors, so a collector added to one list must go into the other, or tests
 * check something else than what is served.
 */
#include "writer/internal/metrics/metrics.h"

#include "support/metrics/program.h"
#include "writer/internal/config/config.h"
#include "writer/internal/metrics/camera_stats.h"

namespace writer::metrics {

support::metrics::Gauge ActiveCameras(
    "active_rtsp_cameras_total",
    "Количество активных RTSP-потоков камер (запущенных задач записи)");

void Metrics() { serveMetrics(config::kMetricsPort); }

void serveMetrics(int port) {
  support::metrics::RunMetricsTask(port, {&ActiveCameras, &CameraTable});
}

support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry() {
  return support::metrics::NewProgramRegistry({&ActiveCameras, &CameraTable});
}

}  // namespace writer::metrics
