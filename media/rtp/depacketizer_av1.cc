/*
 * Rebuilds AV1 temporal units from RTP payloads. After the continuity check, each payload is
 * walked twice: first to validate and count its elements, then to store them. Only the first and
 * last elements can be fragments, as the Z and Y bits tell; those between are whole. Parts gather
 * in the buffer until the marker bit, and only then are the ignored OBU types removed.
 */
#include "media/rtp/depacketizer_av1.h"

#include <algorithm>
#include <optional>

#include "media/av1/obu.h"
#include "media/rtp/reader.h"

namespace rtp {
namespace {

// Aggregation header (AV1 RTP section 4.4): Z(1) Y(1) W(2) N(1) reserved(3).
enum AggregationBits : uint8_t { kContinuesFragment = 0x80, kFragmentContinues = 0x40 };
constexpr unsigned kElementCountShift = 4;
constexpr uint8_t kElementCountMask = 0x03;
constexpr size_t kAggregationHeaderSize = 1;
// OBU header (AV1 section 5.3.2): forbidden(1) type(4) ...
constexpr unsigned kObuTypeShift = 3;
constexpr uint8_t kObuTypeMask = 0x0f;
enum ObuType : uint8_t { kTemporalDelimiter = 2, kTileList = 8 };

// leb128() (AV1 section 4.10.5) at the reader's position.
std::optional<uint64_t> readLeb128(ByteReader& r) {
  auto leb = av1::ReadLeb128(r.Rest());
  if (!leb || !r.Skip(leb->Length)) return std::nullopt;
  return leb->Value;
}

// Calls fn(element, index, count) for each OBU element after checking them all, while fn
// gives true. False when fn stopped the walk.
template <typename Fn>
support::Result<bool> forEachElement(std::span<const uint8_t> payload, Fn&& fn) {
  if (payload.size() <= kAggregationHeaderSize) return support::Fail("AV1 payload is too short");
  // A header of 0x20 gives 2: the first element has a length and the second runs to the end. Zero
  // means that every element has a length.
  const size_t declared = (payload[0] >> kElementCountShift) & kElementCountMask;
  auto walk = [&](auto&& visit) -> support::Result<bool> {
    ByteReader r(payload.subspan(kAggregationHeaderSize));
    size_t i = 0;
    for (; !r.Empty(); ++i) {
      // With W set, the last element has no length field and fills the packet.
      bool lastDeclared = declared != 0 && i + 1 == declared;
      uint64_t size = r.Remaining();
      if (!lastDeclared) {
        auto leb = readLeb128(r);
        if (!leb) return support::Fail("AV1 OBU element length is invalid");
        size = *leb;
      }
      if (size == 0) return support::Fail("AV1 OBU element is empty");
      if (size > r.Remaining()) return support::Fail("AV1 OBU element length exceeds the packet");
      auto more = visit(*r.Bytes(size), i);
      // An error or a false from the visitor ends the walk and is passed on unchanged, so the
      // count check below is skipped.
      if (!more || !*more) return more;
      if (lastDeclared && !r.Empty())
        return support::Fail("AV1 packet holds more elements than declared");
    }
    if (declared != 0 && i != declared)
      return support::Fail("AV1 packet holds fewer elements than declared");
    return true;
  };
  size_t count = 0;
  // The count must be known before storing starts, since the Y bit applies to the last element and
  // W may be 0. It also means that a malformed payload adds nothing to the unit.
  ORV_RETURN_IF_ERROR(walk([&](std::span<const uint8_t>, size_t) -> support::Result<bool> {
    ++count;
    return true;
  }));
  return walk([&](std::span<const uint8_t> e, size_t i) { return fn(e, i, count); });
}

bool ignoredObu(const std::vector<uint8_t>& obu) {
  // Reading obu[0] relies on empty elements having been refused. A header of 0x10 gives type 2, a
  // temporal delimiter.
  uint8_t type = (obu[0] >> kObuTypeShift) & kObuTypeMask;
  return type == kTemporalDelimiter || type == kTileList;
}

}  // namespace

support::Result<std::unique_ptr<AV1Depacketizer>> AV1Depacketizer::Create() {
  return std::unique_ptr<AV1Depacketizer>(new AV1Depacketizer());
}

support::Result<Decoded> AV1Depacketizer::Decode(const Packet& pkt) {
  return DecodeInOrder(
      continuity_, pkt, !tu_.Empty(), /*newTimestampEndsUnit=*/true,
      [this](const Packet& p) { return decodePayload(p); }, [this] { tu_.Reset(); });
}

support::Result<bool> AV1Depacketizer::takeElement(const Packet& pkt,
                                                   std::span<const uint8_t> element, bool first,
                                                   bool last) {
  const uint8_t aggregation = pkt.Payload[0];
  bool continues = first && (aggregation & kContinuesFragment);
  bool open = last && (aggregation & kFragmentContinues);
  // The previous packet promised a continuation that this one does not bring. TakeFragment() alone
  // would silently drop the open OBU and go on, giving out a unit with a hole.
  if (!continues && tu_.FragmentOpen()) {
    tu_.Reset();
    return support::Fail("AV1 OBU fragment was not continued");
  }
  // A whole element is start and end at once, so it is opened and closed in one call. The only
  // element of a packet with header 0xd0 is neither and is just appended.
  return TakeFragment(tu_, continuity_, pkt, !continues, !open, {}, element);
}

support::Result<Decoded> AV1Depacketizer::decodePayload(const Packet& pkt) {
  auto whole =
      forEachElement(pkt.Payload, [&](std::span<const uint8_t> element, size_t i, size_t count) {
        return takeElement(pkt, element, i == 0, i + 1 == count);
      });
  if (!whole) return support::Fail(whole.error());
  if (!*whole) return NoUnit::kNonStartingFragment;
  auto tu = CompleteAtMarker(pkt, tu_);
  if (!tu || !tu->HasUnit()) return tu;
  // Each part is a whole OBU by now, so its first byte is its header. A unit left with nothing is
  // an error, not an empty result.
  std::erase_if(tu->Value(), ignoredObu);
  if (tu->Value().empty()) return support::Fail("AV1 temporal unit holds no OBU");
  return tu;
}

}  // namespace rtp
