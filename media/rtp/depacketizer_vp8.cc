/*
 * Strips the VP8 payload descriptor from each RTP payload and gathers the data behind it into
 * whole frames. Decode hands the packet to DecodeInOrder with two callbacks, one that parses the
 * payload and adds it to the frame, one that drops a partial frame. continuity_ and frame_ carry
 * state from packet to packet, so the packets of one stream must go through the same object.
 */
#include "media/rtp/depacketizer_vp8.h"

#include "media/rtp/reader.h"

namespace rtp {
namespace {

// Payload descriptor (RFC 7741 section 4.2).
enum FirstOctet : uint8_t { kExtended = 0x80, kStartOfPartition = 0x10, kPartitionIdMask = 0x07 };
enum ExtensionOctet : uint8_t { kPictureId = 0x80, kTl0PicIdx = 0x40, kTid = 0x20, kKeyIdx = 0x10 };
constexpr uint8_t kLongPictureId = 0x80;  // M bit: the picture ID has 15 bits

// The VP8 payload behind the descriptor, and whether it starts a frame.
struct Descriptor {
  bool Start;
  std::span<const uint8_t> Data;
};

support::Result<Descriptor> parseDescriptor(std::span<const uint8_t> payload) {
  static const support::Error truncated("VP8 payload descriptor is truncated");
  ByteReader r(payload);
  auto first = r.U8();
  if (!first) return support::Fail("empty VP8 payload");
  if (*first & kExtended) {
    auto ext = r.U8();
    if (!ext) return support::Fail(truncated);
    if (*ext & kPictureId) {
      auto id = r.U8();
      if (!id || ((*id & kLongPictureId) && !r.Skip(1))) return support::Fail(truncated);
    }
    if ((*ext & kTl0PicIdx) && !r.Skip(1)) return support::Fail(truncated);
    // TID and KEYIDX share one octet, so a single skip serves either flag or both.
    if ((*ext & (kTid | kKeyIdx)) && !r.Skip(1)) return support::Fail(truncated);
  }
  if (r.Empty()) return support::Fail("VP8 packet carries no data");
  // The S bit alone is not enough: 0x10 starts a frame, while 0x11 starts partition 1 inside one.
  // Data is a view into the payload and owns nothing.
  return Descriptor{(*first & kStartOfPartition) && (*first & kPartitionIdMask) == 0, r.Rest()};
}

}  // namespace

support::Result<std::unique_ptr<VP8Depacketizer>> VP8Depacketizer::Create() {
  return std::unique_ptr<VP8Depacketizer>(new VP8Depacketizer());
}

support::Result<Decoded> VP8Depacketizer::Decode(const Packet& pkt) {
  return DecodeInOrder(
      continuity_, pkt, !frame_.Empty(), /*newTimestampEndsUnit=*/true,
      [this](const Packet& p) { return decodePayload(p); }, [this] { frame_.Reset(); });
}

support::Result<Decoded> VP8Depacketizer::decodePayload(const Packet& pkt) {
  auto d = parseDescriptor(pkt.Payload);
  if (!d) return support::Fail(d.error());
  return TakeFramePiece(frame_, continuity_, pkt, d->Start, pkt.Marker, d->Data);
}

}  // namespace rtp
