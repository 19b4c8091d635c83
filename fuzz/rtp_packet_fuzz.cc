// RTP header parsing: any input parses or fails cleanly, and what parses re-serialises to a
// packet that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/rtp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = rtp::ParsePacket(std::span(data, size));
  if (!p) return 0;
  auto wire = rtp::MarshalPacket(*p);
  auto q = rtp::ParsePacket(wire);
  if (!q || q->SequenceNumber != p->SequenceNumber || q->Timestamp != p->Timestamp ||
      q->Marker != p->Marker || q->Payload.size() != p->Payload.size()) {
    std::abort();
  }
  return 0;
}
