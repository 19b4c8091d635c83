// Recovery point SEI parsing and the random-access test over arbitrary Annex B input, taken
// as one access unit: neither may read out of bounds, loop without end or crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/h264/annexb.h"
#include "media/h264/random_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto au = h264::SplitAnnexB(std::span(data, size));
  for (std::span<const uint8_t> nalu : au) (void)h264::RecoveryFrameCount(nalu);
  (void)h264::IsRandomAccess(au);
  return 0;
}
