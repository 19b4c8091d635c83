// The frame index reader and the transport stream scan behind it must take any bytes: a value
// or an error, never a crash or a read out of bounds. Every frame an index built from the bytes
// names lies within them, and taking its sample out gives its size or an error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "reader/internal/frames/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)reader::frames::Decode(in);
  auto index = reader::frames::Build(in);
  if (!index) return 0;
  std::vector<uint8_t> out;
  for (const auto& f : index->Video) {
    if (f.Offset + f.Span > size) __builtin_trap();
    out.clear();
    if (reader::frames::VideoSample(in.subspan(f.Offset, f.Span), f, out) && out.size() != f.Size)
      __builtin_trap();
  }
  for (const auto& f : index->Audio) {
    if (f.Offset + f.Span > size) __builtin_trap();
    out.clear();
    (void)reader::frames::AudioSample(in.subspan(f.Offset, f.Span), f, out);
  }
  auto again = reader::frames::Decode(reader::frames::Encode(*index));
  if (!again || again->Video.size() != index->Video.size()) __builtin_trap();
  return 0;
}
