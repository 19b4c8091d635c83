// Statistics of the C++ runtime of this process: its threads and the C allocator's heap.
// These names are our own; they have no counterpart in other client libraries.
#pragma once

#include <string>

#include "support/metrics/registry.h"

namespace support::metrics {

class RuntimeCollector : public Collector {
 public:
  explicit RuntimeCollector(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}
  std::vector<MetricFamily> Collect() const override;

 private:
  std::string root_;
};

}  // namespace support::metrics
