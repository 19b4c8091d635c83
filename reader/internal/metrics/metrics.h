// The metrics endpoint of reader: process and runtime metrics on port 9111.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/metrics/registry.h"

namespace reader::metrics {

// The metrics task: serves this program's registry on ":9111" until the server fails, then
// prints the error through the plain line logger and returns.
void Metrics();

// Metrics() on another port, so tests can use a free one.
void serveMetrics(int port);

// This program's registry: the runtime and process collectors.
support::Result<std::unique_ptr<support::metrics::Registry>> newRegistry();

}  // namespace reader::metrics
