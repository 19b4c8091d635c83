// The whole-file segment reader over arbitrary bytes: it must end with a result or an error,
// within the caps, for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "reader/internal/unpacker/unpack.h"

namespace {

class Check : public reader::unpacker::SegmentVisitor {
 public:
  support::Status OnPacket(writer::storage::InterleavedPacket& p) override {
    if (!writer::storage::IsAccessUnit(p.Type) && p.Type != writer::storage::kAudioSamples)
      std::abort();
    for (const auto& nalu : p.H264AUs) bytes += nalu.size();
    bytes += p.LPCMSamples.size();
    return {};
  }
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader::unpacker::MemorySource src(std::span<const uint8_t>(data, size));
  Check check;
  auto result = reader::unpacker::ReadSegmentFile(src, check);
  // Payload bytes all come from the input.
  if (check.bytes > size) std::abort();
  if (!result && result.error().Message().empty()) std::abort();
  return 0;
}
