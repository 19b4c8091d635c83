// A single gauge without labels whose changes are atomic, so many tasks may move it at once.
#pragma once

#include <atomic>
#include <string>

#include "support/metrics/registry.h"

namespace support::metrics {

class Gauge : public Collector {
 public:
  // type kCounter: a value that only grows, exposed as a counter.
  Gauge(std::string name, std::string help, MetricType type = MetricType::kGauge)
      : name_(std::move(name)), help_(std::move(help)), type_(type) {}

  void Set(double v) { value_.store(v); }
  void Add(double v) { value_.fetch_add(v); }
  void Sub(double v) { value_.fetch_sub(v); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }
  double Value() const { return value_.load(); }

  const std::string& Name() const { return name_; }
  std::vector<MetricFamily> Collect() const override;

 private:
  const std::string name_;
  const std::string help_;
  const MetricType type_;
  std::atomic<double> value_{0};
};

}  // namespace support::metrics
