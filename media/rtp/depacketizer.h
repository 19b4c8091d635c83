// The depacketiser interface: RTP packets in, completed units out. One object serves one media
// stream and keeps the unit in progress between packets; it is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "media/rtp/packet.h"
#include "support/error.h"

namespace rtp {

// What a packet completed, as a list of byte strings: NAL units (H.264, H.265), OBUs (AV1),
// access units (MPEG-4 audio), or a single element holding a frame (VP8, VP9), a JPEG image
// (Motion JPEG) or sample bytes (G.711, LPCM).
using Unit = std::vector<std::vector<uint8_t>>;

// The two benign outcomes of a packet. They are most packets of a stream, so they are plain
// values: no error object is made, copied or counted for them.
enum class NoUnit : uint8_t {
  kNeedMorePackets,      // taken in, but completed no unit yet
  kNonStartingFragment,  // a fragment whose start was missed: dropped, with the rest of its unit
};

// A completed unit, or why the packet completed none.
class Decoded {
 public:
  // Implicit, so that a depacketiser returns either as it is.
  Decoded(Unit unit) : unit_(std::move(unit)) {}
  Decoded(NoUnit why) : why_(why) {}

  bool HasUnit() const { return !why_; }
  // Without a unit: why.
  NoUnit Why() const { return why_.value_or(NoUnit::kNeedMorePackets); }
  // The unit; empty without one.
  Unit& Value() & { return unit_; }
  const Unit& Value() const& { return unit_; }
  Unit&& Value() && { return std::move(unit_); }

 private:
  Unit unit_;
  std::optional<NoUnit> why_;
};

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // Takes one packet: a unit, a benign outcome, or a real error.
  [[nodiscard]] virtual support::Result<Decoded> Decode(const Packet& pkt) = 0;
  // The RTP timestamp of the unit that the last Decode gave out, for depacketisers that may
  // give out a unit only on the packet after it (whose timestamp is another); nullopt: the
  // unit had the timestamp of the packet that gave it out.
  virtual std::optional<uint32_t> UnitTimestamp() const { return std::nullopt; }
};

// The benign outcomes as errors, for callers that must report them as such.
const support::Error& ErrNeedMorePackets();
const support::Error& ErrNonStartingFragment();
const support::Error& ErrorOf(NoUnit why);

// No unit in progress may grow past these; one that does is dropped with an error.
constexpr size_t kMaxVideoUnitSize = 8 << 20;
constexpr size_t kMaxAudioUnitSize = 1 << 20;
// More NAL units (or OBUs) in one access unit than any real encoder produces.
constexpr size_t kMaxUnitParts = 1024;

}  // namespace rtp
