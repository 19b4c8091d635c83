/*
 * Defines the program-wide metrics and puts them, with the per-camera table, into the registry and
 * the endpoint task. The objects are globals that other code updates directly, and they are read
 * when metrics are collected.
 */
#include "writer/internal/metrics/metrics.h"

#include "support/metrics/program.h"
#include "writer/internal/config/config.h"
#include "writer/internal/metrics/camera_stats.h"

namespace writer::metrics {

support::metrics::Gauge ActiveCameras(
    "active_rtsp_cameras_total",
    "Количество активных RTSP-потоков камер (запущенных задач записи)");

support::metrics::Gauge ConfigReloadFailures("orv_config_reload_failures_total",
                                             "Reloads of the cameras file that were refused",
                                             support::metrics::MetricType::kCounter);
support::metrics::Gauge ConfigLastLoad(
    "orv_config_last_load_timestamp_seconds",
    "When the cameras file was last loaded without an error, in seconds since the epoch");
LateCollector Cluster;

void Metrics() { serveMetrics(config::kMetricsPort); }

// The list here and the one in newRegistry() must stay the same: the tests check newRegistry(),
// while the running program serves this one.
void serveMetrics(int port) {
  support::metrics::RunMetricsTask(
      port, {&ActiveCameras, &CameraTable, &ConfigReloadFailures, &ConfigLastLoad, &Cluster});
}

support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry() {
  return support::metrics::NewProgramRegistry(
      {&ActiveCameras, &CameraTable, &ConfigReloadFailures, &ConfigLastLoad, &Cluster});
}

}  // namespace writer::metrics
