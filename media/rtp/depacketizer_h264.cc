#include "media/rtp/depacketizer_h264.h"

#include <string>
#include <vector>

namespace rtp {
namespace {

// NAL unit header (RFC 6184 section 1.3) and the packet types of section 5.2.
constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kNalFNriMask = 0xe0;
enum NalType : uint8_t {
  kSingleFirst = 1,
  kSingleLast = 23,
  kStapA = 24,
  kStapB = 25,
  kMtap16 = 26,
  kMtap24 = 27,
  kFuA = 28,
  kFuB = 29,
};
// FU header (section 5.8).
enum FuBits : uint8_t { kStart = 0x80, kEnd = 0x40 };
constexpr size_t kFuAHeaderSize = 2;
constexpr size_t kStapAHeaderSize = 1;
// Coded slices (RFC 6184 table 1 after ITU H.264 table 7-1): the picture of an access unit.
constexpr uint8_t kFirstSliceType = 1, kLastSliceType = 5;

bool isPicture(const std::vector<uint8_t>& nalu) {
  uint8_t type = nalu[0] & kNalTypeMask;
  return type >= kFirstSliceType && type <= kLastSliceType;
}

}  // namespace

support::Result<std::unique_ptr<H264Depacketizer>> H264Depacketizer::Create(
    const H264Config& config) {
  if (config.PacketizationMode != 0 && config.PacketizationMode != 1) {
    return support::Fail("H.264 packetization mode " + std::to_string(config.PacketizationMode) +
                         " is not supported");
  }
  return std::unique_ptr<H264Depacketizer>(new H264Depacketizer());
}

support::Result<Unit> H264Depacketizer::Decode(const Packet& pkt) {
  return DecodeInOrder(
      continuity_, pkt, !au_.Empty(), au_.Any(isPicture),
      [this](const Packet& p) { return decodePayload(p); }, [this] { au_.Reset(); });
}

support::Result<Unit> H264Depacketizer::decodePayload(const Packet& pkt) {
  std::span<const uint8_t> payload = pkt.Payload;
  if (payload.empty()) return support::Fail("empty H.264 payload");
  uint8_t type = payload[0] & kNalTypeMask;
  if (type >= kSingleFirst && type <= kSingleLast) {
    au_.DropFragment();  // its end never came
    ORV_RETURN_IF_ERROR(au_.AddPart(payload));
  } else if (type == kStapA) {
    au_.DropFragment();
    ORV_RETURN_IF_ERROR(AddAggregated(payload.subspan(kStapAHeaderSize), au_));
  } else if (type == kFuA) {
    if (payload.size() < kFuAHeaderSize) return support::Fail("FU-A packet is truncated");
    uint8_t fu = payload[1];
    if ((fu & kStart) && (fu & kEnd))
      return support::Fail("FU-A packet has both start and end bits");
    const uint8_t header = static_cast<uint8_t>((payload[0] & kNalFNriMask) | (fu & kNalTypeMask));
    ORV_RETURN_IF_ERROR(TakeFragment(au_, continuity_, pkt, fu & kStart, fu & kEnd,
                                     std::span(&header, 1), payload.subspan(kFuAHeaderSize)));
  } else if (type == kStapB || type == kMtap16 || type == kMtap24 || type == kFuB) {
    return support::Fail("H.264 packet type " + std::to_string(type) +
                         " of the interleaved mode is not supported");
  } else {
    return support::Fail("invalid H.264 NAL unit type " + std::to_string(type));
  }

  return CompleteAtMarker(pkt, au_);
}

}  // namespace rtp
