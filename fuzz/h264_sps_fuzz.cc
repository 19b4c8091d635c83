// The SPS parser must take any bytes: a value or an error, never a crash or a read out of
// bounds. A parsed SPS must also give sane derived sizes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/h264/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sps = h264::ParseSps(std::span(data, size));
  if (sps) {
    if (sps->Width() == 0 || sps->Height() == 0 || sps->Width() > 65536 || sps->Height() > 65536)
      __builtin_trap();
    (void)sps->FrameRate();
  }
  return 0;
}
