/*
 * Turns H.265 RTP payloads into access units made of bare NAL units. The type in the first octet
 * picks the path: whole and aggregated NAL units go straight into the unit buffer, while fragments
 * are joined there over several calls. A list of decoding order numbers runs parallel to the
 * buffered parts, so it is trimmed whenever a cut fragment may have removed one. Completed NAL
 * units are also shown to the slice header reader, which is consulted when an unfinished fragment
 * is cut. Handing out a unit empties both the buffer and the list.
 */
#include "media/rtp/depacketizer_h265.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "media/h265/nalu.h"
#include "media/rtp/reader.h"

namespace rtp {
namespace {

// Payload header = NAL unit header (RFC 7798 section 1.1.4): F(1) Type(6) LayerId(6) TID(3).
constexpr size_t kPayloadHeaderSize = 2;
constexpr unsigned kTypeShift = 1;
constexpr uint8_t kTypeMask = 0x3f;
constexpr uint8_t kKeepFAndLayerBit = 0x81;  // F and the top LayerId bit of the first octet
enum PacketType : uint8_t {
  // Types up to 47 are NAL units proper; the values above it mark RTP packet structures.
  kLastNalType = 47,
  kAggregation = 48,    // section 4.4.2
  kFragmentation = 49,  // section 4.4.3
  kPaci = 50,           // section 4.4.4
};
// FU header (section 4.4.3): S(1) E(1) FuType(6).
enum FuBits : uint8_t { kStart = 0x80, kEnd = 0x40 };
constexpr size_t kFuHeaderSize = 1;
constexpr size_t kDonlSize = 2;  // DONL (sections 4.4.1 to 4.4.3)
constexpr size_t kDondSize = 1;  // DOND (section 4.4.2)

uint8_t packetType(std::span<const uint8_t> payload) {
  // 0x62 >> 1 is 0x31, type 49; the mask drops the F bit, which the shift leaves above the type.
  // The payload must not be empty.
  return (payload[0] >> kTypeShift) & kTypeMask;
}

bool isPicture(const std::vector<uint8_t>& nalu) { return h265::IsVcl(h265::TypeOf(nalu)); }

// A DONL field the caller has checked to be there.
uint16_t donl(std::span<const uint8_t> at) { return ByteReader(at).U16().value_or(0); }

}  // namespace

support::Result<std::unique_ptr<H265Depacketizer>> H265Depacketizer::Create(
    const H265Config& config) {
  if (config.MaxDONDiff < 0) return support::Fail("sprop-max-don-diff is negative");
  std::unique_ptr<H265Depacketizer> d(new H265Depacketizer());
  d->withDon_ = config.MaxDONDiff > 0;
  // Slice headers can then be read even if the stream never repeats the sets.
  for (const auto& nalu : config.ParameterSets) d->headers_.Learn(nalu);
  return d;
}

Unit H265Depacketizer::finish() {
  Unit out = au_.Take();
  // Numbers can be matched to parts only when the counts agree; otherwise arrival order stands.
  if (withDon_ && dons_.size() == out.size() && out.size() > 1) {
    // Decoding order: the distance from the first unit's number, modulo 2^16 (section 6.1).
    std::vector<size_t> order(out.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // The signed cast lets numbers wrap: for 0xfffe, 0x0000, 0x0001, 0xffff the distances are 0,
    // 2, 3, 1, so the last part moves to second place. A part numbered before the first gets a
    // negative distance and sorts ahead of it.
    auto distance = [&](size_t i) { return static_cast<int16_t>(dons_[i] - dons_[0]); };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return distance(a) < distance(b); });
    Unit sorted;
    sorted.reserve(out.size());
    for (size_t i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  dons_.clear();
  return out;
}

support::Status H265Depacketizer::takeAggregated(std::span<const uint8_t> body) {
  if (!withDon_) return AddAggregated(body, au_);
  // DONL before the first NAL unit, DOND before each later one; every size checked first.
  std::vector<uint16_t> dons;
  {
    // This pass only measures and numbers, so a malformed packet is refused before any of its NAL
    // units is added.
    ByteReader r(body);
    if (r.Empty()) return support::Fail("aggregation packet holds no NAL unit");
    uint16_t don = 0;
    while (!r.Empty()) {
      if (dons.empty()) {
        auto donl = r.U16();
        if (!donl) return support::Fail("aggregation packet is truncated");
        don = *donl;
      } else {
        auto dond = r.U8();
        if (!dond) return support::Fail("aggregation packet is truncated");
        // DOND is the gap minus one, so 0 means the next number; the cast wraps 0xfffe with DOND 1
        // to 0x0000.
        don = static_cast<uint16_t>(don + *dond + 1);
      }
      auto size = r.U16();
      if (!size) return support::Fail("aggregation packet is truncated");
      if (*size == 0) return support::Fail("aggregation packet holds an empty NAL unit");
      if (!r.Skip(*size)) return support::Fail("aggregated NAL unit size exceeds the packet");
      dons.push_back(don);
    }
  }
  ByteReader r(body);
  for (size_t i = 0; i < dons.size(); ++i) {
    r.Skip(i == 0 ? kDonlSize : kDondSize);
    // Both reads are dereferenced unchecked because the first pass walked the same fields.
    ORV_RETURN_IF_ERROR(au_.AddPart(*r.Bytes(*r.U16())));
  }
  dons_.insert(dons_.end(), dons.begin(), dons.end());
  return {};
}

support::Result<bool> H265Depacketizer::takeFragment(std::span<const uint8_t> payload) {
  if (payload.size() < kPayloadHeaderSize + kFuHeaderSize) {
    return support::Fail("H.265 fragmentation unit is truncated");
  }
  const uint8_t fu = payload[kPayloadHeaderSize];
  const uint8_t fuType = fu & kTypeMask;
  // A fragmented NAL unit spans at least two packets, so one fragment can't be both its first and
  // last.
  if ((fu & kStart) && (fu & kEnd)) {
    return support::Fail("H.265 fragmentation unit has both start and end bits");
  }
  if (fuType > kLastNalType) {
    return support::Fail("H.265 fragmentation unit of packet type " + std::to_string(fuType));
  }
  auto body = payload.subspan(kPayloadHeaderSize + kFuHeaderSize);
  if (fu & kStart) {
    uint16_t don = 0;
    // Only the starting fragment carries a DONL; later ones go on directly with NAL unit bytes.
    if (withDon_) {
      if (body.size() < kDonlSize) return support::Fail("H.265 fragmentation unit is truncated");
      don = donl(body);
      body = body.subspan(kDonlSize);
    }
    // A new start means the fragment still open will never end. It is cut first, and its number
    // goes too if the part was dropped.
    CutFragment(au_, headers_);
    dons_.resize(au_.Parts().size());
    // Rebuilds the NAL unit header that fragmentation replaced: payload octet 0x62 with FU type 19
    // gives 0x26.
    const uint8_t header[kPayloadHeaderSize] = {
        static_cast<uint8_t>((payload[0] & kKeepFAndLayerBit) | (fuType << kTypeShift)),
        payload[1]};
    ORV_RETURN_IF_ERROR(au_.StartFragment(header, body));
    // Without DONL this stores 0, which keeps the list in step with the parts and is ignored by
    // finish.
    dons_.push_back(don);
  } else {
    // Without its start, or after a hole: nothing to join it to.
    if (!au_.FragmentOpen()) return false;
    ORV_RETURN_IF_ERROR(au_.AppendFragment(body));
  }
  if (!(fu & kEnd)) return true;
  au_.EndFragment();
  // Learnt only here, once the last fragment has made the NAL unit whole.
  headers_.Learn(au_.Parts().back());
  return true;
}

support::Result<bool> H265Depacketizer::take(std::span<const uint8_t> payload) {
  if (payload.size() < kPayloadHeaderSize) return support::Fail("H.265 payload is too short");
  const uint8_t type = packetType(payload);
  // Must come before the cut below, since a continuing fragment needs the open one.
  if (type == kFragmentation) return takeFragment(payload);
  CutFragment(au_, headers_);  // its end never came
  dons_.resize(au_.Parts().size());
  // Counted after the cut, so the loop at the end visits just the parts this packet added.
  const size_t before = au_.Parts().size();
  if (type <= kLastNalType) {
    if (withDon_) {
      if (payload.size() < kPayloadHeaderSize + kDonlSize) {
        return support::Fail("H.265 packet is truncated before its DONL");
      }
      // The DONL sits between header and body, so the two are joined as a fragment that ends at
      // once: 26 01 00 07 af becomes 26 01 af, numbered 7.
      ORV_RETURN_IF_ERROR(au_.StartFragment(payload.first(kPayloadHeaderSize),
                                            payload.subspan(kPayloadHeaderSize + kDonlSize)));
      au_.EndFragment();
      dons_.push_back(donl(payload.subspan(kPayloadHeaderSize)));
    } else {
      ORV_RETURN_IF_ERROR(au_.AddPart(payload));
    }
  } else if (type == kAggregation) {
    ORV_RETURN_IF_ERROR(takeAggregated(payload.subspan(kPayloadHeaderSize)));
  } else if (type == kPaci) {
    return support::Fail("H.265 PACI packets are not supported");
  } else {
    return support::Fail("invalid H.265 packet type " + std::to_string(type));
  }
  for (size_t i = before; i < au_.Parts().size(); ++i) headers_.Learn(au_.Parts()[i]);
  return true;
}

support::Result<Decoded> H265Depacketizer::Decode(const Packet& pkt) {
  return DecodeNalAccessUnit(
      state_, pkt, [this](std::span<const uint8_t> p) { return take(p); },
      [this] { CutFragment(au_, headers_); }, [this] { return finish(); }, isPicture,
      "empty H.265 payload");
}

}  // namespace rtp
