/*
 * Strips the VP9 payload descriptor, whose length varies from packet to packet, and gathers the
 * data behind it into frames. The parser keeps just the start bit, the end bit and the data; the
 * other fields are read only to find where the data begins. Decode passes through DecodeInOrder to
 * decodePayload, and continuity_ and frame_ hold the state between packets.
 */
#include "media/rtp/depacketizer_vp9.h"

#include "media/rtp/reader.h"

namespace rtp {
namespace {

// Payload descriptor (RFC 9628 section 4.2).
enum FirstOctet : uint8_t {
  kPictureId = 0x80,     // I
  kInterPicture = 0x40,  // P
  kLayerIndices = 0x20,  // L
  kFlexible = 0x10,      // F
  kStartOfFrame = 0x08,  // B
  kEndOfFrame = 0x04,    // E
  kScalability = 0x02,   // V
};
constexpr uint8_t kLongPictureId = 0x80;   // M
constexpr uint8_t kMoreReferences = 0x01;  // N of a P_DIFF octet
constexpr size_t kMaxReferences = 3;
// Scalability structure (section 4.2.1).
constexpr unsigned kSpatialLayersShift = 5;                           // N_S
enum SsBits : uint8_t { kResolutions = 0x10, kPictureGroup = 0x08 };  // Y, G
constexpr size_t kResolutionSize = 4;                                 // WIDTH(16) HEIGHT(16)
constexpr unsigned kGroupReferencesShift = 2;                         // R of a picture group entry
constexpr uint8_t kGroupReferencesMask = 0x03;

struct Descriptor {
  bool Start;
  bool End;
  std::span<const uint8_t> Data;
};

// Moves the reader past the scalability structure and keeps none of it; false means that the
// payload ended inside it.
bool skipScalability(ByteReader& r) {
  auto ss = r.U8();
  if (!ss) return false;
  // N_S is the layer count minus one: 0x18 >> 5 is 0, so one layer with 4 octets of resolution
  // follows.
  size_t layers = (*ss >> kSpatialLayersShift) + 1;
  if ((*ss & kResolutions) && !r.Skip(layers * kResolutionSize)) return false;
  if (*ss & kPictureGroup) {
    auto groups = r.U8();
    if (!groups) return false;
    for (unsigned g = 0; g < *groups; ++g) {
      auto entry = r.U8();
      // Bits 2 and 3 count the P_DIFF octets behind this entry: 0x04 has one, 0x00 has none.
      if (!entry || !r.Skip((*entry >> kGroupReferencesShift) & kGroupReferencesMask)) return false;
    }
  }
  return true;
}

support::Result<Descriptor> parseDescriptor(std::span<const uint8_t> payload) {
  static const support::Error truncated("VP9 payload descriptor is truncated");
  ByteReader r(payload);
  auto first = r.U8();
  if (!first) return support::Fail("empty VP9 payload");
  if (*first & kPictureId) {
    auto id = r.U8();
    if (!id || ((*id & kLongPictureId) && !r.Skip(1))) return support::Fail(truncated);
  }
  if (*first & kLayerIndices) {
    // TID/U/SID/D, then TL0PICIDX in non-flexible mode.
    if (!r.Skip((*first & kFlexible) ? 1 : 2)) return support::Fail(truncated);
  }
  // P alone adds no octets; the reference list is present only in flexible mode.
  if ((*first & kFlexible) && (*first & kInterPicture)) {
    for (size_t n = 0;; ++n) {
      // n is the number of octets read so far. After 03 03 03 the third still announces another,
      // so n is 3 and the fourth is refused unread.
      if (n == kMaxReferences)
        return support::Fail("VP9 payload descriptor has too many references");
      auto diff = r.U8();
      if (!diff) return support::Fail(truncated);
      if (!(*diff & kMoreReferences)) break;
    }
  }
  // This structure comes last, so a wrong skip in an earlier field would make it start at the
  // wrong octet.
  if ((*first & kScalability) && !skipScalability(r)) return support::Fail(truncated);
  if (r.Empty()) return support::Fail("VP9 packet carries no data");
  // The two bits are independent: 0x0c is a whole frame in one packet, 0x00 a middle piece.
  return Descriptor{(*first & kStartOfFrame) != 0, (*first & kEndOfFrame) != 0, r.Rest()};
}

}  // namespace

support::Result<std::unique_ptr<VP9Depacketizer>> VP9Depacketizer::Create() {
  return std::unique_ptr<VP9Depacketizer>(new VP9Depacketizer());
}

support::Result<Decoded> VP9Depacketizer::Decode(const Packet& pkt) {
  return DecodeInOrder(
      continuity_, pkt, !frame_.Empty(), /*newTimestampEndsUnit=*/true,
      [this](const Packet& p) { return decodePayload(p); }, [this] { frame_.Reset(); });
}

support::Result<Decoded> VP9Depacketizer::decodePayload(const Packet& pkt) {
  auto d = parseDescriptor(pkt.Payload);
  if (!d) return support::Fail(d.error());
  // The marker bit ends the picture, hence also its last frame.
  return TakeFramePiece(frame_, continuity_, pkt, d->Start, d->End || pkt.Marker, d->Data);
}

}  // namespace rtp
