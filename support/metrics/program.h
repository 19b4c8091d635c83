// What every program's metrics task does, so each program's own module only names its port
// and its extra collectors.
#pragma once

#include <initializer_list>
#include <memory>

#include "support/error.h"
#include "support/metrics/registry.h"

namespace support::metrics {

// A new registry holding the runtime collector, the process collector and then extra (which
// must outlive it).
Result<std::unique_ptr<Registry>> NewProgramRegistry(
    std::initializer_list<const Collector*> extra = {});

// The body of a metrics task: makes that registry and serves it on every local address at
// port; when that fails (port taken, for one), prints the error text through the plain line
// logger and returns.
void RunMetricsTask(int port, std::initializer_list<const Collector*> extra = {});

}  // namespace support::metrics
