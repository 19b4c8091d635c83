#include "writer/internal/metrics/metrics.h"

#include "writer/internal/config/config.h"
#include "support/metrics/program.h"

namespace writer::metrics {

support::metrics::Gauge ActiveCameras(
    "active_rtsp_cameras_total",
    "Количество активных RTSP-потоков камер (запущенных задач записи)");

void Metrics() { serveMetrics(config::kMetricsPort); }

void serveMetrics(int port) { support::metrics::RunMetricsTask(port, {&ActiveCameras}); }

support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry() {
  return support::metrics::NewProgramRegistry({&ActiveCameras});
}

}  // namespace writer::metrics
