/*
 * Assembles a registry with the common collectors and serves it, passing on the first error to be
 * printed as one line.
 */
#include "support/metrics/program.h"

#include "support/log/line_logger.h"
#include "support/metrics/endpoint.h"
#include "support/metrics/process_collector.h"
#include "support/metrics/runtime_collector.h"

namespace support::metrics {

Result<std::unique_ptr<Registry>> NewProgramRegistry(
    std::initializer_list<const Collector*> extra) {
  auto registry = std::make_unique<Registry>();
  ORV_RETURN_IF_ERROR(registry->Register(std::make_unique<RuntimeCollector>()));
  // The common collectors go in before extra, so a name clash between them is reported against the
  // extra one.
  ORV_RETURN_IF_ERROR(registry->Register(std::make_unique<ProcessCollector>()));
  for (const Collector* c : extra) ORV_RETURN_IF_ERROR(registry->Register(*c));
  return registry;
}

void RunMetricsTask(int port, std::initializer_list<const Collector*> extra) {
  auto registry = NewProgramRegistry(extra);
  if (!registry) {
    log::Println(registry.error().Text());
    return;
  }
  // registry belongs to this call and so outlives the serving that refers to it.
  if (auto served = ListenAndServe(**registry, port); !served) {
    log::Println(served.error().Text());
  }
}

}  // namespace support::metrics
