#include "reader/internal/metrics/metrics.h"

#include "reader/internal/config/config.h"
#include "support/metrics/program.h"

namespace reader::metrics {

void Metrics() { serveMetrics(config::kMetricsPort); }

void serveMetrics(int port) { support::metrics::RunMetricsTask(port); }

support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry() {
  return support::metrics::NewProgramRegistry();
}

}  // namespace reader::metrics
