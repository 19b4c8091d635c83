// The RTP fixed header (RFC 3550 section 5.1) as the client needs it for delivery, reordering
// and timing. The payload points into the receive buffer and is valid during the handler call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/error.h"

namespace rtsp {

struct RTPPacket {
  uint8_t Version = 2;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::span<const uint8_t> Payload;
  // Packets known to be lost just before this one (gap in sequence numbers after reordering):
  // a depacketiser drops any unit in progress when this is not zero.
  uint32_t LostBefore = 0;
  // The whole packet as received.
  std::span<const uint8_t> Raw;
};

// Parses header, CSRC list, extension and padding; the payload is what remains.
[[nodiscard]] support::Result<RTPPacket> ParseRTPPacket(std::span<const uint8_t> data);

}  // namespace rtsp
