// Directory contents read back at start: arbitrary names (one a line) go through the name
// readers and into a kept list, with removals chosen by the input; the numbering rules hold
// whatever the names are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "camcore/core/gen/archive_days.h"
#include "camcore/core/gen/archive_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace camcore::gen;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::deque<IndexEntry> list;
  Numbering n;
  uint64_t appended = 0, tags = 0;
  for (size_t start = 0; start < in.size() && appended < 4096;) {
    size_t end = in.find('\n', start);
    std::string_view name = in.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? in.size() : end + 1;
    std::string day = DayOf(name);
    if (!day.empty() && (day.size() != 10 || !StartOf(name))) {
      // A date that names no time (31 February) may still be a day label; nothing more.
      if (day.size() != 10) std::abort();
    }
    auto number = FileNumber(name);
    if (!number || !Indexable(name)) {
      // Names that are not streams choose a removal.
      if (!list.empty() && !name.empty()) {
        const uint64_t before = n.First;
        RemoveEntry(list, n, static_cast<unsigned char>(name[0]) % list.size());
        if (n.First < before) std::abort();
      }
      continue;
    }
    AppendEntry(list, n, IndexEntry{std::string(name), *number, {}, false});
    ++appended;
    tags += list.back().Discontinuity;
    if (n.First > static_cast<uint64_t>(INT64_MAX) + appended) std::abort();
  }
  uint64_t kept = 0;
  for (const auto& e : list) kept += e.Discontinuity;
  // Tags only move forward or come with removals: never more than one per entry ever listed.
  if (n.DiscontinuitiesBefore + kept > 2 * appended) std::abort();
  (void)tags;
  return 0;
}
