// The metrics endpoint of writer: process and runtime metrics plus the count of running
// recording sessions, on port 9110.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/metrics/gauge.h"
#include "support/metrics/registry.h"

namespace writer::metrics {

// Running recording sessions: a session adds one when it starts and subtracts one on every
// way out. Starts at 0.
extern support::metrics::Gauge ActiveCameras;

// The metrics task: serves this program's registry on ":9110" until the server fails, then
// prints the error through the plain line logger and returns.
void Metrics();

// Metrics() on another port, so tests can use a free one.
void serveMetrics(int port);

// This program's registry: the runtime and process collectors and ActiveCameras.
support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry();

}  // namespace writer::metrics
