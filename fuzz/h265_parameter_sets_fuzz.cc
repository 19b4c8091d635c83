// The H.265 parameter set parsers must take any bytes: a value or an error, never a crash or a
// read out of bounds. What they accept must give sane derived sizes and a codecs string.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/h265/codecs.h"
#include "media/h265/parameter_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto sps = h265::ParseSps(in)) {
    if (sps->Width() == 0 || sps->Height() == 0 || sps->Width() > sps->PicWidthInLumaSamples ||
        sps->Height() > sps->PicHeightInLumaSamples || sps->PicSizeInCtbsY() == 0)
      __builtin_trap();
    for (const auto& rps : sps->StRps) {
      if (rps.NumDeltaPocs() > h265::kMaxRpsPictures) __builtin_trap();
    }
    (void)sps->FrameRate();
    if (h265::CodecsString(sps->Ptl).rfind("hvc1.", 0) != 0) __builtin_trap();
  }
  (void)h265::ParsePps(in);
  (void)h265::ParseVps(in);
  return 0;
}
