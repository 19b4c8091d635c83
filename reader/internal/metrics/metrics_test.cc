#include "reader/internal/metrics/metrics.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/metrics/endpoint.h"
#include "support/metrics/testing.h"
#include "support/metrics/text_format.h"

namespace metrics {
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
  support::metrics::Registry other;
  auto holder = support::metrics::Endpoint::Listen(other, 0);
  ASSERT_TRUE(holder) << holder.error().Text();
  const int port = (*holder)->Port();

  std::string err = CaptureStderr([&] { serveMetrics(port); });
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :)" + std::to_string(port) +
                  R"(: bind: address already in use\n)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

}  // namespace
}  // namespace metrics
