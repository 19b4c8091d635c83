/*
 * Sorts each RTP payload by its NAL unit type and collects the NAL units of an access unit in au_,
 * the buffer inside state_. Decode hands DecodeNalAccessUnit the callbacks that take a payload,
 * cut an open fragment, give out the unit and recognise a picture. The parameter sets given to
 * Create go to headers_ first, and NAL units completed in-band are added as they arrive, so that
 * CutFragment can consult them.
 */
#include "media/rtp/depacketizer_h264.h"

#include <string>
#include <vector>

#include "media/h264/nalu.h"

namespace rtp {
namespace {

// NAL unit header (RFC 6184 section 1.3; its type read by h264::TypeOf) and the packet types
// of section 5.2.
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
enum FuBits : uint8_t { kStart = 0x80, kEnd = 0x40, kFuType = 0x1f };
constexpr size_t kFuAHeaderSize = 2;
constexpr size_t kStapAHeaderSize = 1;
// Coded slices, non-IDR to IDR (ITU H.264 table 7-1): the picture of an access unit.
bool isPicture(const std::vector<uint8_t>& nalu) {
  // Types 1 to 5 count; SEI (6), SPS (7) and PPS (8) do not, so a unit of only those holds no
  // picture yet.
  const uint8_t type = h264::TypeOf(nalu);
  return type >= static_cast<uint8_t>(h264::NaluType::kNonIdr) &&
         type <= static_cast<uint8_t>(h264::NaluType::kIdr);
}

}  // namespace

support::Result<std::unique_ptr<H264Depacketizer>> H264Depacketizer::Create(
    const H264Config& config) {
  if (config.PacketizationMode != 0 && config.PacketizationMode != 1) {
    return support::Fail("H.264 packetization mode " + std::to_string(config.PacketizationMode) +
                         " is not supported");
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<H264Depacketizer> d(new H264Depacketizer());
  for (const auto& nalu : config.ParameterSets) d->headers_.Learn(nalu);
  return d;
}

support::Result<bool> H264Depacketizer::take(std::span<const uint8_t> payload) {
  const size_t before = au_.Parts().size();
  uint8_t type = h264::TypeOf(payload);
  if (type >= kSingleFirst && type <= kSingleLast) {
    CutFragment(au_, headers_);  // its end never came
    ORV_RETURN_IF_ERROR(au_.AddPart(payload));
  } else if (type == kStapA) {
    CutFragment(au_, headers_);
    ORV_RETURN_IF_ERROR(AddAggregated(payload.subspan(kStapAHeaderSize), au_));
  } else if (type == kFuA) {
    // The FU header is the second byte, so the length must be known before it is read.
    if (payload.size() < kFuAHeaderSize) return support::Fail("FU-A packet is truncated");
    uint8_t fu = payload[1];
    if ((fu & kStart) && (fu & kEnd))
      return support::Fail("FU-A packet has both start and end bits");
    auto body = payload.subspan(kFuAHeaderSize);
    if (fu & kStart) {
      CutFragment(au_, headers_);
      // The original NAL header is not sent: its top three bits come from the FU indicator and its
      // type from the FU header. Bytes 0x7c 0x85 give 0x60 | 0x05 = 0x65, an IDR slice.
      const uint8_t header = static_cast<uint8_t>((payload[0] & kNalFNriMask) | (fu & kFuType));
      ORV_RETURN_IF_ERROR(au_.StartFragment(std::span(&header, 1), body));
    } else {
      // Without its start, or after a hole: nothing to join it to.
      if (!au_.FragmentOpen()) return false;
      ORV_RETURN_IF_ERROR(au_.AppendFragment(body));
    }
    if (!(fu & kEnd)) return true;
    au_.EndFragment();
    // Learnt only now that the NAL unit is whole; the fragment just ended is the last part.
    headers_.Learn(au_.Parts().back());
    return true;
  } else if (type == kStapB || type == kMtap16 || type == kMtap24 || type == kFuB) {
    return support::Fail("H.264 packet type " + std::to_string(type) +
                         " of the interleaved mode is not supported");
  } else {
    // Types 0, 30 and 31 are what remains of the five-bit range.
    return support::Fail("invalid H.264 NAL unit type " + std::to_string(type));
  }
  for (size_t i = before; i < au_.Parts().size(); ++i) headers_.Learn(au_.Parts()[i]);
  return true;
}

support::Result<Decoded> H264Depacketizer::Decode(const Packet& pkt) {
  return DecodeNalAccessUnit(
      state_, pkt, [this](std::span<const uint8_t> p) { return take(p); },
      [this] { CutFragment(au_, headers_); }, [this] { return au_.Take(); }, isPicture,
      "empty H.264 payload");
}

}  // namespace rtp
