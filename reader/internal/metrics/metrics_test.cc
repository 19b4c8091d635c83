#include "reader/internal/metrics/metrics.h"

#include <set>

#include <gtest/gtest.h>

#include "support/metrics/testing.h"
#include "support/metrics/text_format.h"

namespace reader::metrics {
namespace {

using namespace support::metrics::testutil;

TEST(ReaderMetrics, OnlyProcessAndRuntimeMetricsThatPassPromtool) {
  auto registry = newRegistry();
  ASSERT_TRUE(registry) << registry.error().Text();
  auto families = (*registry)->Gather();
  std::set<std::string> names;
  for (const auto& f : families) names.insert(f.Name);
  EXPECT_EQ(names,
            (std::set<std::string>{
                "process_cpu_seconds_total", "process_heap_free_bytes", "process_heap_inuse_bytes",
                "process_heap_sys_bytes", "process_max_fds", "process_network_receive_bytes_total",
                "process_network_transmit_bytes_total", "process_open_fds",
                "process_resident_memory_bytes", "process_start_time_seconds", "process_threads",
                "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"}));

  PromtoolResult check = CheckWithPromtool(support::metrics::TextFormat(families));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

TEST(ReaderMetrics, TakenPortPrintsOneErrorLineAndReturns) {
  TakenPortRun run = ServeOnTakenPort(serveMetrics);
  EXPECT_TRUE(IsTakenPortLine(run.err, run.port)) << run.err;
}

}  // namespace
}  // namespace reader::metrics
