// Metric families, collectors and a registry that gathers them for one scrape. A registry is
// an ordinary object: each program makes its own, so nothing is shared by accident.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace support::metrics {

enum class MetricType { kCounter, kGauge, kUntyped };

struct Sample {
  std::vector<std::pair<std::string, std::string>> Labels;
  double Value = 0;
};

struct MetricFamily {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::kUntyped;
  std::vector<Sample> Samples;
};

// Something that yields metric families on every scrape. Collect is called from the
// server's request tasks, possibly at once from several.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<MetricFamily> Collect() const = 0;
};

// True for names of the form [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidMetricName(std::string_view name);

class Registry {
 public:
  // The collector stays the caller's and must outlive the registry.
  [[nodiscard]] Status Register(const Collector& collector);
  // The registry keeps the collector.
  [[nodiscard]] Status Register(std::unique_ptr<const Collector> collector);

  // Every family of every collector, sorted by name.
  std::vector<MetricFamily> Gather() const;

 private:
  Status checkNames(const Collector& collector) const;

  mutable std::mutex mu_;  // guards the three members below
  std::vector<const Collector*> collectors_;
  std::vector<std::unique_ptr<const Collector>> owned_;
  std::vector<std::string> names_;
};

}  // namespace support::metrics
