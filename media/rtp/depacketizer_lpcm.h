// Linear PCM (RFC 3551 section 4.5.11, RFC 3190) and G.711 (RFC 3551 section 4.5.14) over RTP:
// each packet carries whole samples, so a unit is the packet's sample bytes, untouched (G.711
// stays companded, multi-byte samples stay big-endian).
#pragma once

#include <memory>

#include "media/rtp/depacketizer.h"

namespace rtp {

struct LPCMConfig {
  int BitDepth = 16;  // 8, 16, 24 or 32; G.711 is 8
  int ChannelCount = 1;
};

class LPCMDepacketizer final : public Depacketizer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<LPCMDepacketizer>> Create(
      const LPCMConfig& config);

  support::Result<Decoded> Decode(const Packet& pkt) override;

 private:
  explicit LPCMDepacketizer(size_t sampleSize) : sampleSize_(sampleSize) {}

  size_t sampleSize_;  // bytes of one sample of every channel
};

}  // namespace rtp
