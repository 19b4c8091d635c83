// The depacketiser interface: RTP packets in, completed units out. One object serves one media
// stream and keeps the unit in progress between packets; it is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/rtp/packet.h"
#include "support/error.h"

namespace rtp {

// What a packet completed, as a list of byte strings: NAL units (H.264, H.265), OBUs (AV1),
// access units (MPEG-4 audio), or a single element holding a frame (VP8, VP9), a JPEG image
// (Motion JPEG) or sample bytes (G.711, LPCM).
using Unit = std::vector<std::vector<uint8_t>>;

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // Takes one packet. Besides real errors, returns one of the two benign conditions below.
  [[nodiscard]] virtual support::Result<Unit> Decode(const Packet& pkt) = 0;
  // The RTP timestamp of the unit that the last Decode gave out, for depacketisers that may
  // give out a unit only on the packet after it (whose timestamp is another); nullopt: the
  // unit had the timestamp of the packet that gave it out.
  virtual std::optional<uint32_t> UnitTimestamp() const { return std::nullopt; }
};

// Benign: the packet was taken in but completed no unit yet.
const support::Error& ErrNeedMorePackets();
// Benign: a fragment came whose start was missed; it is dropped, and so is the rest of its unit.
const support::Error& ErrNonStartingFragment();

// No unit in progress may grow past these; one that does is dropped with an error.
constexpr size_t kMaxVideoUnitSize = 8 << 20;
constexpr size_t kMaxAudioUnitSize = 1 << 20;
// More NAL units (or OBUs) in one access unit than any real encoder produces.
constexpr size_t kMaxUnitParts = 1024;

}  // namespace rtp
