// H.264 over RTP (RFC 6184), non-interleaved: single NAL unit packets, STAP-A and FU-A. A unit is
// one access unit, completed by the packet with the marker bit (section 5.1); NAL units come bare,
// without start codes.
#pragma once

#include <memory>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

struct H264Config {
  // packetization-mode of the format (RFC 6184 section 8.1): 0 or 1. Mode 0 streams are read with
  // the mode 1 rules, since some senders aggregate anyway.
  int PacketizationMode = 1;
};

class H264Depacketizer final : public Depacketizer {
 public:
  // Fails for the interleaved mode (2), which needs reordering by decoding order number.
  [[nodiscard]] static support::Result<std::unique_ptr<H264Depacketizer>> Create(
      const H264Config& config);

  support::Result<Unit> Decode(const Packet& pkt) override;

 private:
  H264Depacketizer() = default;
  support::Result<Unit> decodePayload(const Packet& pkt);

  Continuity continuity_;
  UnitBuffer au_{kMaxVideoUnitSize, kMaxUnitParts};
};

}  // namespace rtp
