/*
 * Rebuilds H.265 access units from RTP payloads. Decode hands each packet to the shared in-order
 * helper, along with decodePayload and a reset of the unit as callbacks. decodePayload picks a
 * branch by the type in the first header octet and puts whole, aggregated or fragmented NAL units
 * into au_. Errors and fragments that were not taken return early, so just the packets taken in
 * reach the marker check at the end.
 */
#include "media/rtp/depacketizer_h265.h"

#include <string>
#include <vector>

namespace rtp {
namespace {

// Payload header = NAL unit header (RFC 7798 section 1.1.4): F(1) Type(6) LayerId(6) TID(3).
constexpr size_t kPayloadHeaderSize = 2;
constexpr unsigned kTypeShift = 1;
constexpr uint8_t kTypeMask = 0x3f;
constexpr uint8_t kKeepFAndLayerBit = 0x81;  // F and the top LayerId bit of the first octet
enum PacketType : uint8_t {
  kLastNalType = 47,
  kAggregation = 48,    // section 4.4.2
  kFragmentation = 49,  // section 4.4.3
  kPaci = 50,           // section 4.4.4
};
// FU header (section 4.4.3): S(1) E(1) FuType(6).
enum FuBits : uint8_t { kStart = 0x80, kEnd = 0x40 };
constexpr size_t kFuHeaderSize = 1;
// VCL NAL unit types (ITU H.265 table 7-1): the picture of an access unit.
constexpr uint8_t kLastVclType = 31;

// Types 0 to 31 count as a picture: 0x26 >> 1 is 19 and does, 0x40 >> 1 is 32 (a VPS) and does
// not. The NAL unit must hold at least one octet.
bool isPicture(const std::vector<uint8_t>& nalu) {
  return ((nalu[0] >> kTypeShift) & kTypeMask) <= kLastVclType;
}

}  // namespace

support::Result<std::unique_ptr<H265Depacketizer>> H265Depacketizer::Create(
    const H265Config& config) {
  if (config.MaxDONDiff != 0) {
    return support::Fail("H.265 streams with decoding order numbers are not supported");
  }
  return std::unique_ptr<H265Depacketizer>(new H265Depacketizer());
}

support::Result<Decoded> H265Depacketizer::Decode(const Packet& pkt) {
  // Both flags describe the unit as it stood before this packet. The second tells a picture
  // already begun from parameter sets still waiting for theirs.
  return DecodeInOrder(
      continuity_, pkt, !au_.Empty(), au_.Any(isPicture),
      [this](const Packet& p) { return decodePayload(p); }, [this] { au_.Reset(); });
}

support::Result<Decoded> H265Depacketizer::decodePayload(const Packet& pkt) {
  std::span<const uint8_t> payload = pkt.Payload;
  if (payload.size() < kPayloadHeaderSize) return support::Fail("H.265 payload is too short");
  uint8_t type = (payload[0] >> kTypeShift) & kTypeMask;
  if (type <= kLastNalType) {
    au_.DropFragment();  // its end never came
    ORV_RETURN_IF_ERROR(au_.AddPart(payload));
  } else if (type == kAggregation) {
    au_.DropFragment();
    ORV_RETURN_IF_ERROR(AddAggregated(payload.subspan(kPayloadHeaderSize), au_));
  } else if (type == kFragmentation) {
    if (payload.size() < kPayloadHeaderSize + kFuHeaderSize) {
      return support::Fail("H.265 fragmentation unit is truncated");
    }
    uint8_t fu = payload[kPayloadHeaderSize];
    if ((fu & kStart) && (fu & kEnd)) {
      return support::Fail("H.265 fragmentation unit has both start and end bits");
    }
    // The FU header carries the real type, so the NAL unit header is put together from both: 0x62
    // with FU header 0x93 gives (0x62 & 0x81) | (19 << 1) = 0x26.
    const uint8_t header[kPayloadHeaderSize] = {
        static_cast<uint8_t>((payload[0] & kKeepFAndLayerBit) | ((fu & kTypeMask) << kTypeShift)),
        payload[1]};
    auto took = TakeFragment(au_, continuity_, pkt, fu & kStart, fu & kEnd, header,
                             payload.subspan(kPayloadHeaderSize + kFuHeaderSize));
    if (!took) return support::Fail(took.error());
    // Leaves before the marker check, so a dropped end fragment that carries the marker does not
    // complete a unit.
    if (!*took) return NoUnit::kNonStartingFragment;
  } else if (type == kPaci) {
    return support::Fail("H.265 PACI packets are not supported");
  } else {
    return support::Fail("invalid H.265 packet type " + std::to_string(type));
  }
  return CompleteAtMarker(pkt, au_);
}

}  // namespace rtp
