/*
 * Hands the camera table and the storage gauges either to the serving task or to a registry that
 * the caller can gather from directly.
 */
#include "reader/internal/metrics/metrics.h"

#include "reader/internal/config/config.h"
#include "reader/internal/metrics/camera_stats.h"
#include "support/metrics/program.h"

namespace reader::metrics {

void Metrics() { serveMetrics(config::kMetricsPort); }

void serveMetrics(int port) {
  support::metrics::RunMetricsTask(port, {&CameraTable, &StorageFree, &StorageFloor,
                                          &RetentionDeletedMinutes, &RetentionDeletedBytes});
}

// Repeats the list in serveMetrics; a metric added to only one of them would be missing from the
// other.
support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry() {
  return support::metrics::NewProgramRegistry({&CameraTable, &StorageFree, &StorageFloor,
                                               &RetentionDeletedMinutes, &RetentionDeletedBytes});
}

}  // namespace reader::metrics
