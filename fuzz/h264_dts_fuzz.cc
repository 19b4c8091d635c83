// The DTS extractor over arbitrary Annex B streams: access units begin at each delimiter or
// slice, presentation times step by one frame with a jitter taken from the input. Whatever it
// answers must keep its promises: never above the PTS, never falling.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h264/dts_extractor.h"
#include "media/h264/nalu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> nalus = h264::SplitAnnexB(std::span(data, size));
  h264::DtsExtractor x;
  std::optional<int64_t> prev;
  std::vector<std::span<const uint8_t>> au;
  int64_t pts = 0;
  auto flush = [&]() {
    if (au.empty()) return;
    auto dts = x.Extract(au, pts);
    if (dts) {
      if (*dts > pts) __builtin_trap();
      // Equal only for the second field of a pair sent on its own.
      if (prev && *dts < *prev) __builtin_trap();
      prev = *dts;
    }
    au.clear();
  };
  for (std::span<const uint8_t> n : nalus) {
    const bool slice =
        h264::IsType(n, h264::NaluType::kIdr) || h264::IsType(n, h264::NaluType::kNonIdr);
    if (h264::IsType(n, h264::NaluType::kAccessUnitDelimiter) || (slice && !au.empty() && [&] {
          for (auto m : au) {
            if (h264::IsType(m, h264::NaluType::kIdr) || h264::IsType(m, h264::NaluType::kNonIdr))
              return true;
          }
          return false;
        }())) {
      flush();
      pts += 3600 + (n.size() > 1 ? static_cast<int64_t>(n[1] % 8) * 900 - 3600 : 0);
    }
    au.push_back(n);
  }
  flush();
  return 0;
}
