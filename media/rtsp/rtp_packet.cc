/*
 * Delegates the parsing to rtp::ParsePacket and attaches a view of the input, which must outlive
 * the packet.
 */
#include "media/rtsp/rtp_packet.h"

namespace rtsp {

support::Result<RTPPacket> ParseRTPPacket(std::span<const uint8_t> data) {
  auto parsed = rtp::ParsePacket(data);
  if (!parsed) return support::Fail(parsed.error());
  RTPPacket p;
  static_cast<rtp::Packet&>(p) = *parsed;
  p.Raw = data;
  return p;
}

}  // namespace rtsp
