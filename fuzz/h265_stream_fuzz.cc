// Slice segment headers, picture order counts and decoding times over arbitrary Annex B
// streams: parameter sets are learnt as they come, every slice's header is read in full and in
// part, and each access unit (cut at every first slice segment) is timed. The decoding times
// must keep their promises: never above the PTS, strictly rising.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h265/dts_extractor.h"
#include "media/h265/nalu.h"
#include "media/h265/slice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h265::SliceHeaderReader reader;
  h265::DtsExtractor x;
  std::optional<int64_t> prev;
  std::vector<std::span<const uint8_t>> au;
  int64_t pts = 0;
  bool picture = false;
  auto flush = [&]() {
    if (au.empty()) return;
    auto dts = x.Extract(au, pts);
    if (dts) {
      if (*dts > pts || (prev && *dts <= *prev)) __builtin_trap();
      prev = *dts;
    }
    au.clear();
    picture = false;
  };
  for (std::span<const uint8_t> n : h264::SplitAnnexB(std::span(data, size))) {
    const uint8_t type = h265::TypeOf(n);
    reader.Learn(n);
    if (h265::IsVcl(type)) {
      (void)reader.Parse(n);
      for (size_t cut = 0; cut <= n.size() && cut < 64; ++cut) {
        (void)reader.HoldsSliceHeader(n.first(cut));
      }
      if (picture && n.size() > 2 && (n[2] & 0x80)) {
        flush();
        // Times step by a frame with a jitter taken from the input, sometimes backwards.
        pts += 3600 + static_cast<int64_t>(n[n.size() - 1] % 8) * 1800 - 7200;
      }
      picture = true;
    }
    au.push_back(n);
  }
  flush();
  return 0;
}
