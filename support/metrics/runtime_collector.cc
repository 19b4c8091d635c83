/*
 * Turns one line of the process status file and one allocator snapshot into gauge families without
 * labels. Each Collect call reads both afresh, and an unreadable thread count costs only its own
 * family, not the heap figures.
 */
#include "support/metrics/runtime_collector.h"

#include <malloc.h>

#include "support/metrics/proc_file.h"

namespace support::metrics {
namespace {

MetricFamily gauge(std::string name, std::string help, double value) {
  return MetricFamily{std::move(name), std::move(help), MetricType::kGauge, {Sample{{}, value}}};
}

// The first line starting with the key decides: anything but exactly one field after it gives
// nullopt, as does a text without the key.
std::optional<uint64_t> threads(std::string_view status) {
  constexpr std::string_view kKey = "Threads:";
  for (std::string_view line : Lines(status)) {
    if (!line.starts_with(kKey)) continue;
    std::vector<std::string_view> f = Fields(line.substr(kKey.size()));
    if (f.size() != 1) return std::nullopt;
    return ParseUint(f[0]);
  }
  return std::nullopt;
}

}  // namespace

std::vector<MetricFamily> RuntimeCollector::Collect() const {
  std::vector<MetricFamily> out;
  if (auto text = ReadProcFile(root_ + "/self/status")) {
    if (auto n = threads(*text)) {
      out.push_back(gauge("process_threads", "Number of operating-system threads of the process.",
                          static_cast<double>(*n)));
    }
  }
  // mallinfo2 sums over all arenas; blocks the allocator mapped on their own count apart.
  struct mallinfo2 mi = ::mallinfo2();
  // Mapped blocks count both as in use and as obtained: with arena 100, uordblks 70, fordblks 30
  // and hblkhd 50, the three gauges read 120, 30 and 150.
  out.push_back(gauge("process_heap_inuse_bytes",
                      "Bytes of heap memory allocated and not yet freed.",
                      static_cast<double>(mi.uordblks + mi.hblkhd)));
  out.push_back(gauge("process_heap_free_bytes",
                      "Bytes of heap memory the allocator holds free for reuse.",
                      static_cast<double>(mi.fordblks)));
  out.push_back(gauge("process_heap_sys_bytes",
                      "Bytes of heap memory the allocator has obtained from the system.",
                      static_cast<double>(mi.arena + mi.hblkhd)));
  return out;
}

}  // namespace support::metrics
