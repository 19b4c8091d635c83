#include "reader/internal/metrics/metrics.h"

#include "support/metrics/program.h"

namespace metrics {

void Metrics() { serveMetrics(kMetricsPort); }

void serveMetrics(int port) { support::metrics::RunMetricsTask(port); }

support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry() {
  return support::metrics::NewProgramRegistry();
}

}  // namespace metrics
