// The standard process metrics of Prometheus client libraries, read from a Linux /proc tree.
// A value that can't be read is left out of the scrape rather than failing it.
#pragma once

#include <string>

#include "support/metrics/registry.h"

namespace support::metrics {

class ProcessCollector : public Collector {
 public:
  // proc_root is the /proc mount point; tests give a tree of their own.
  explicit ProcessCollector(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}
  std::vector<MetricFamily> Collect() const override;

 private:
  std::string root_;
};

}  // namespace support::metrics
