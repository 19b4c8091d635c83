/*
 * Rows are made and looked up under the table's lock but changed through their own atomics, so
 * writers that hold a row go on during a scrape.
 */
#include "support/metrics/labelled.h"

namespace support::metrics {

std::shared_ptr<LabelledTable::Row> LabelledTable::Get(const std::string& value) {
  std::lock_guard lock(mu_);
  auto& row = rows_[value];
  // A new label value starts with a null pointer from operator[], which marks its first use.
  if (!row) row = std::make_shared<Row>(columns_.size());
  return row;
}

std::vector<MetricFamily> LabelledTable::Collect() const {
  std::vector<MetricFamily> out;
  out.reserve(columns_.size());
  for (const auto& c : columns_) out.push_back({c.Name, c.Help, c.Type, {}});
  std::lock_guard lock(mu_);
  for (const auto& [value, row] : rows_) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      out[i].Samples.push_back({{{label_, value}}, row->Value(i)});
    }
  }
  return out;
}

}  // namespace support::metrics
