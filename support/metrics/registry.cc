/*
 * Collectors are admitted after their names pass a check, and each scrape then asks them all for
 * fresh families. The name list grows with every registration, which is how a later collector is
 * refused a name already in use.
 */
#include "support/metrics/registry.h"

#include <algorithm>

#include "support/metrics/gauge.h"

namespace support::metrics {

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  auto head = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  };
  if (!head(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// The caller must hold mu_, since names_ is read here. Collect also runs under that lock, so a
// collector must not call back into the registry.
Status Registry::checkNames(const Collector& collector) const {
  // names_ covers earlier collectors, while seen catches a name repeated within this one.
  std::vector<std::string> seen;
  for (const MetricFamily& f : collector.Collect()) {
    if (!ValidMetricName(f.Name)) return Fail("invalid metric name \"" + f.Name + "\"");
    if (std::find(names_.begin(), names_.end(), f.Name) != names_.end() ||
        std::find(seen.begin(), seen.end(), f.Name) != seen.end()) {
      return Fail("duplicate metric name \"" + f.Name + "\"");
    }
    seen.push_back(f.Name);
  }
  return {};
}

Status Registry::Register(const Collector& collector) {
  std::lock_guard lock(mu_);
  // The check comes before any change, so a refused collector leaves the registry as it was.
  ORV_RETURN_IF_ERROR(checkNames(collector));
  for (const MetricFamily& f : collector.Collect()) names_.push_back(f.Name);
  collectors_.push_back(&collector);
  return {};
}

Status Registry::Register(std::unique_ptr<const Collector> collector) {
  // The other overload takes mu_ itself and a std::mutex can't be locked twice by one thread, so
  // the lock here has to follow it. On failure the collector is destroyed with the parameter.
  ORV_RETURN_IF_ERROR(Register(*collector));
  std::lock_guard lock(mu_);
  owned_.push_back(std::move(collector));
  return {};
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<const Collector*> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers lets the collectors run without the lock, so a slow one doesn't hold up
    // registration or another scrape.
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const Collector* c : collectors) {
    for (MetricFamily& f : c->Collect()) out.push_back(std::move(f));
  }
  // The stable sort keeps families of equal name in registration order.
  std::stable_sort(out.begin(), out.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.Name < b.Name; });
  return out;
}

std::vector<MetricFamily> Gauge::Collect() const {
  return {MetricFamily{name_, help_, type_, {Sample{{}, Value()}}}};
}

}  // namespace support::metrics
