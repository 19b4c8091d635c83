// A received RTP packet: the packet media/rtp parses (RFC 3550 section 5.1), with what the
// receiving side knows besides. The payload points into the receive buffer and is valid during
// the handler call.
#pragma once

#include <cstdint>
#include <span>

#include "media/rtp/packet.h"
#include "support/error.h"

namespace rtsp {

struct RTPPacket : rtp::Packet {
  // Packets the reorder buffer stopped waiting for just before this one; 0 after a jump it took
  // as a new numbering. Depacketisers see gaps in the sequence numbers themselves.
  uint32_t LostBefore = 0;
  // The whole packet as received.
  std::span<const uint8_t> Raw;
};

// Parses header, CSRC list, extension and padding with rtp::ParsePacket; the payload is what
// remains.
[[nodiscard]] support::Result<RTPPacket> ParseRTPPacket(std::span<const uint8_t> data);

}  // namespace rtsp
