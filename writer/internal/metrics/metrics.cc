#include "writer/internal/metrics/metrics.h"

#include "support/metrics/program.h"

namespace metrics {

support::metrics::Gauge ActiveCameras(
    "active_rtsp_cameras_total",
    "Количество активных RTSP-потоков камер (запущенных задач записи)");

void Metrics() { serveMetrics(kMetricsPort); }

void serveMetrics(int port) { support::metrics::RunMetricsTask(port, {&ActiveCameras}); }

support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry() {
  return support::metrics::NewProgramRegistry({&ActiveCameras});
}

}  // namespace metrics
