// H.265 over RTP (RFC 7798): single NAL unit packets, aggregation packets and fragmentation
// units, without decoding order numbers. A unit is one access unit, completed by the packet with
// the marker bit (section 4.1); NAL units come bare, without start codes.
#pragma once

#include <memory>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

struct H265Config {
  // sprop-max-don-diff of the format (RFC 7798 section 7.1); only 0 is supported, since a larger
  // value puts DONL/DOND fields in the packets and NAL units out of decoding order.
  int MaxDONDiff = 0;
};

class H265Depacketizer final : public Depacketizer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<H265Depacketizer>> Create(
      const H265Config& config);

  support::Result<Decoded> Decode(const Packet& pkt) override;

 private:
  H265Depacketizer() = default;
  support::Result<Decoded> decodePayload(const Packet& pkt);

  Continuity continuity_;
  UnitBuffer au_{kMaxVideoUnitSize, kMaxUnitParts};
};

}  // namespace rtp
