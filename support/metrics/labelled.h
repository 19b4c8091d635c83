// Families of gauges and counters that share one label: each value of the label (a camera's
// name, say) gets a row with one atomic value per family, so many tasks may move them at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/metrics/registry.h"

namespace support::metrics {

class LabelledTable : public Collector {
 public:
  struct Column {
    std::string Name;
    std::string Help;
    MetricType Type = MetricType::kGauge;
  };

  class Row {
   public:
    explicit Row(size_t columns) : values_(columns) {}
    void Set(size_t column, double v) { values_[column].store(v); }
    void Add(size_t column, double v) { values_[column].fetch_add(v); }
    double Value(size_t column) const { return values_[column].load(); }

   private:
    std::vector<std::atomic<double>> values_;
  };

  LabelledTable(std::string label, std::vector<Column> columns)
      : label_(std::move(label)), columns_(std::move(columns)) {}

  // The row of a label value, made at first use with every value 0.
  std::shared_ptr<Row> Get(const std::string& value);

  // One family per column, its samples ordered by label value.
  std::vector<MetricFamily> Collect() const override;

 private:
  const std::string label_;
  const std::vector<Column> columns_;
  mutable std::mutex mu_;  // guards rows_
  std::map<std::string, std::shared_ptr<Row>> rows_;
};

}  // namespace support::metrics
