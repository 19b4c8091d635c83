// VP9 over RTP (RFC 9628): a unit is one frame, from the packet with the B bit to the packet with
// the E bit (section 4.2); in spatial scalability each layer frame is a unit of its own.
#pragma once

#include <memory>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

class VP9Depacketizer final : public Depacketizer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<VP9Depacketizer>> Create();

  support::Result<Decoded> Decode(const Packet& pkt) override;

 private:
  VP9Depacketizer() = default;
  support::Result<Decoded> decodePayload(const Packet& pkt);

  Continuity continuity_;
  UnitBuffer frame_{kMaxVideoUnitSize, 1};
};

}  // namespace rtp
