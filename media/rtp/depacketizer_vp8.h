// VP8 over RTP (RFC 7741): a unit is one frame, from the packet that starts partition 0 to the
// packet with the marker bit (section 4.1).
#pragma once

#include <memory>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

class VP8Depacketizer final : public Depacketizer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<VP8Depacketizer>> Create();

  support::Result<Decoded> Decode(const Packet& pkt) override;

 private:
  VP8Depacketizer() = default;
  support::Result<Decoded> decodePayload(const Packet& pkt);

  Continuity continuity_;
  UnitBuffer frame_{kMaxVideoUnitSize, 1};
};

}  // namespace rtp
