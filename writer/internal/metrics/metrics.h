// The metrics endpoint of writer: process and runtime metrics plus the count of running
// recording sessions, on port 9110.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "support/error.h"
#include "support/metrics/gauge.h"
#include "support/metrics/registry.h"

namespace writer::metrics {

// Running recording sessions: a session adds one when it starts and subtracts one on every
// way out. Starts at 0.
extern support::metrics::Gauge ActiveCameras;

// Reloads of the cameras file that were refused, and the time of the last good load (start or
// reload), in seconds since the epoch.
extern support::metrics::Gauge ConfigReloadFailures;
extern support::metrics::Gauge ConfigLastLoad;

// A collector made later than the registry (the cluster node's): set once it exists, cleared
// before it goes.
class LateCollector : public support::metrics::Collector {
 public:
  void Set(const support::metrics::Collector* c) { c_.store(c); }
  std::vector<support::metrics::MetricFamily> Collect() const override {
    auto* c = c_.load();
    return c ? c->Collect() : std::vector<support::metrics::MetricFamily>{};
  }

 private:
  std::atomic<const support::metrics::Collector*> c_{nullptr};
};
extern LateCollector Cluster;

// The metrics task: serves this program's registry on ":9110" until the server fails, then
// prints the error through the plain line logger and returns.
void Metrics();

// Metrics() on another port, so tests can use a free one.
void serveMetrics(int port);

// This program's registry: the runtime and process collectors and ActiveCameras.
support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry();

}  // namespace writer::metrics
