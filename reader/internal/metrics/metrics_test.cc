/*
 * Checks the reader's metrics from the outside: one test fills a camera row, gathers the registry
 * and inspects names, validity and rendered lines; the other runs the server on an occupied port.
 * The camera table is global to the process, so values written by one test stay visible to later
 * ones.
 */
#include "reader/internal/metrics/metrics.h"

#include <set>

#include <gtest/gtest.h>

#include "reader/internal/metrics/camera_stats.h"
#include "support/metrics/metrics_testing.h"
#include "support/metrics/text_format.h"

namespace reader::metrics {
namespace {

using namespace support::metrics::test;

TEST(ReaderMetrics, ProcessRuntimeAndStorageMetricsThatPassPromtool) {
  Published("video-1", std::chrono::sys_seconds{std::chrono::seconds{1000}},
            std::chrono::sys_seconds{std::chrono::seconds{985}});
  // Exactly one failure: the table outlives this test, so another one counted for video-1 in the
  // same process would break the expected 1.
  ConversionFailed("video-1");
  auto registry = newRegistry();
  ASSERT_TRUE(registry) << registry.error().Text();
  auto families = (*registry)->Gather();
  std::set<std::string> names;
  for (const auto& f : families) names.insert(f.Name);
  // Whole-set equality, so a metric added to or dropped from the registry fails here until this
  // list is changed too.
  EXPECT_EQ(names, (std::set<std::string>{"process_cpu_seconds_total",
                                          "process_heap_free_bytes",
                                          "process_heap_inuse_bytes",
                                          "process_heap_sys_bytes",
                                          "process_max_fds",
                                          "process_network_receive_bytes_total",
                                          "process_network_transmit_bytes_total",
                                          "process_open_fds",
                                          "process_resident_memory_bytes",
                                          "process_start_time_seconds",
                                          "process_threads",
                                          "process_virtual_memory_bytes",
                                          "process_virtual_memory_max_bytes",
                                          "orv_reader_last_published_timestamp_seconds",
                                          "orv_reader_publish_delay_seconds",
                                          "orv_reader_conversion_failures_total",
                                          "orv_storage_free_bytes",
                                          "orv_storage_floor_bytes",
                                          "orv_retention_deletions_total",
                                          "orv_retention_deleted_bytes_total"}));

  PromtoolResult check = CheckWithPromtool(support::metrics::TextFormat(families));
  EXPECT_EQ(check.Status, 0) << check.Output;
  EXPECT_EQ(check.Output, "");
  std::string text = support::metrics::TextFormat(families);
  // The newline is part of each match, so 15 can't pass for 150; the TYPE line shows that a Gauge
  // object is exported as a counter.
  for (const char* line : {"orv_reader_last_published_timestamp_seconds{camera=\"video-1\"} 1000\n",
                           "orv_reader_publish_delay_seconds{camera=\"video-1\"} 15\n",
                           "orv_reader_conversion_failures_total{camera=\"video-1\"} 1\n",
                           "# TYPE orv_retention_deleted_bytes_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(ReaderMetrics, TakenPortPrintsOneErrorLineAndReturns) {
  // serveMetrics has to return when the port is taken; if it kept retrying, this test could hang.
  TakenPortRun run = ServeOnTakenPort(serveMetrics);
  EXPECT_TRUE(IsTakenPortLine(run.Err, run.Port)) << run.Err;
}

}  // namespace
}  // namespace reader::metrics
