// The DTS extractor over arbitrary Annex B streams: access units begin at each delimiter or
// slice, presentation times step by one frame with a jitter taken from the input. Whatever it
// answers must keep its promises: never above the PTS, strictly rising.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/h264/dts_extractor.h"
#include "media/h264/nalu.h"

namespace {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> in) {
  std::vector<std::span<const uint8_t>> out;
  size_t start = 0;
  bool open = false;
  for (size_t i = 0; i + 3 <= in.size(); ++i) {
    if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
      if (open) out.push_back(in.subspan(start, i - start));
      start = i + 3;
      open = true;
      i += 2;
    }
  }
  if (open) out.push_back(in.subspan(start));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> nalus = splitAnnexB(std::span(data, size));
  h264::DtsExtractor x;
  std::optional<int64_t> prev;
  std::vector<std::span<const uint8_t>> au;
  int64_t pts = 0;
  auto flush = [&]() {
    if (au.empty()) return;
    auto dts = x.Extract(au, pts);
    if (dts) {
      if (*dts > pts) __builtin_trap();
      if (prev && *dts <= *prev) __builtin_trap();
      prev = *dts;
    }
    au.clear();
  };
  for (std::span<const uint8_t> n : nalus) {
    const bool slice = h264::IsType(n, h264::NaluType::kIdr) || h264::IsType(n, h264::NaluType::kNonIdr);
    if (h264::IsType(n, h264::NaluType::kAccessUnitDelimiter) || (slice && !au.empty() && [&] {
          for (auto m : au) {
            if (h264::IsType(m, h264::NaluType::kIdr) || h264::IsType(m, h264::NaluType::kNonIdr)) return true;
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
