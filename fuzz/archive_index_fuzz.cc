// The start-up read-back of an archive: its index (as text and gzipped), an older media playlist
// and a master playlist. Every value that comes out is within its bounds, and an index written
// from what was read reads back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "camcore/core/gen/archive_index.h"

namespace {

using namespace camcore::gen;

void check(const IndexState& s) {
  std::string text = IndexHeader(s.Numbers, s.Entries.size());
  for (const auto& e : s.Entries) {
    // Damaged entries stay in place with nothing known; the rest are within bounds.
    if (e.Facts.Duration != 0 && !FactsInRange(e.Facts)) std::abort();
    if (!Indexable(e.Name) || FileNumber(e.Name) != e.Number) std::abort();
    text += EntryLine(e);
  }
  if (s.Numbers.Known && s.Numbers.First > kMaxSequence + s.Entries.size()) std::abort();
  IndexState again = ParseIndex(text);
  if (again.Entries.size() != s.Entries.size()) std::abort();
  if (s.Numbers.Known && (again.Numbers.First != s.Numbers.First ||
                          again.Numbers.DiscontinuitiesBefore != s.Numbers.DiscontinuitiesBefore)) {
    std::abort();
  }
  for (size_t i = 0; i < s.Entries.size(); ++i) {
    if (again.Entries[i].Name != s.Entries[i].Name ||
        again.Entries[i].Discontinuity != s.Entries[i].Discontinuity) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(ParseIndex(in));
  check(ParseIndex(GunzipMembers(in, 1 << 20)));
  for (const auto& [name, d] : ParseListedDurations(in)) {
    if (!std::isfinite(d) || d <= 0 || d > kMaxDuration || !Indexable(name)) std::abort();
  }
  for (const auto& [uri, id] : ParseProgramIds(in)) {
    if (uri.empty() || uri.front() == '#') std::abort();
  }
  return 0;
}
