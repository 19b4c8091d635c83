// AV1 over RTP (the AV1 RTP payload format, version 1.0): aggregation header, OBU elements with
// LEB128 lengths and OBU fragments across packets. A unit is one temporal unit, completed by the
// packet with the marker bit; its OBUs come as sent (normally without obu_size fields).
// Temporal delimiters and tile lists are left out, as receivers must ignore them (section 5).
#pragma once

#include <memory>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

class AV1Depacketizer final : public Depacketizer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<AV1Depacketizer>> Create();

  support::Result<Decoded> Decode(const Packet& pkt) override;

 private:
  AV1Depacketizer() = default;
  support::Result<Decoded> decodePayload(const Packet& pkt);
  // False: a fragment without its start, dropped with the rest of the unit.
  support::Result<bool> takeElement(const Packet& pkt, std::span<const uint8_t> element, bool first,
                                    bool last);

  Continuity continuity_;
  UnitBuffer tu_{kMaxVideoUnitSize, kMaxUnitParts};
};

}  // namespace rtp
