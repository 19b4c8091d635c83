// The access unit rules shared by the H.264 and H.265 depacketisers (RFC 6184 section 5.1,
// RFC 7798 section 4.1): a unit ends at the marker bit, or where the timestamp changes after a
// picture, for senders that set no marker. A marked unit that holds no picture yet (parameter
// sets, SEI) joins the picture that follows; a sender seen to mark more than the last packet of
// a picture is then read by timestamps alone. Packets of two timestamps never share a picture.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

struct NalAccessUnit {
  UnitBuffer Au{kMaxVideoUnitSize, kMaxUnitParts};
  uint32_t AuTimestamp = 0;
  bool AuComplete = false;  // its marker came; held until the next packet tells it is the end
  bool HaveSeq = false;
  uint16_t LastSeq = 0;
  // The last unit given out: later packets with its timestamp belong to a picture stored.
  std::optional<uint32_t> GivenTimestamp;
  bool MarkerInsidePictures = false;         // the sender marks more than the last packet
  std::optional<uint32_t> DiscardTimestamp;  // the rest of an oversized unit
};

// Ends the open fragment of au early: kept when it holds its slice header (a decoder can then
// conceal the rest), dropped otherwise.
template <typename Headers>
void CutFragment(UnitBuffer& au, const Headers& headers) {
  if (!au.FragmentOpen()) return;
  if (headers.HoldsSliceHeader(au.Parts().back())) {
    au.EndFragment();
  } else {
    au.DropFragment();
  }
}

// take(payload) takes a packet's payload into s.Au (false: a fragment to drop); cut() ends an
// open fragment early; finish() gives the parts of s.Au as the unit; isPicture(part) tells the
// NAL units of a picture.
template <typename Take, typename Cut, typename Finish, typename IsPicture>
support::Result<Decoded> DecodeNalAccessUnit(NalAccessUnit& s, const Packet& pkt, Take&& take,
                                             Cut&& cut, Finish&& finish, IsPicture&& isPicture,
                                             const char* emptyPayload) {
  if (s.HaveSeq && pkt.SequenceNumber == s.LastSeq) return NoUnit::kNeedMorePackets;
  const bool gap = s.HaveSeq && pkt.SequenceNumber != static_cast<uint16_t>(s.LastSeq + 1);
  s.HaveSeq = true;
  s.LastSeq = pkt.SequenceNumber;
  if (s.DiscardTimestamp == pkt.Timestamp) {
    if (pkt.Marker) s.DiscardTimestamp.reset();
    return NoUnit::kNonStartingFragment;
  }
  s.DiscardTimestamp.reset();
  auto give = [&](uint32_t timestamp) {
    s.AuComplete = false;
    s.GivenTimestamp = timestamp;
    return finish();
  };

  std::optional<Unit> out;
  if (s.Au.Empty() && s.GivenTimestamp == pkt.Timestamp) {
    // More of a picture already given out at its marker: the sender marks inside pictures.
    // That picture is stored; from now on pictures end where the timestamp changes.
    s.MarkerInsidePictures = true;
    return NoUnit::kNonStartingFragment;
  }
  if (!s.Au.Empty() && pkt.Timestamp != s.AuTimestamp && s.Au.Any(isPicture)) {
    cut();
    out = give(s.AuTimestamp);
  } else if (s.AuComplete) {
    // The same timestamp after the marker: the marked unit goes on.
    s.MarkerInsidePictures = true;
    s.AuComplete = false;
  }
  if (gap) cut();

  if (pkt.Payload.empty()) {
    if (out) return std::move(*out);
    return support::Fail(emptyPayload);
  }
  support::Result<bool> took = take(pkt.Payload);
  if (!took) {
    if (took.error().Is(ErrUnitTooLarge()) && !pkt.Marker) s.DiscardTimestamp = pkt.Timestamp;
    if (out) return std::move(*out);
    return support::Fail(took.error());
  }
  if (!s.Au.Empty()) s.AuTimestamp = pkt.Timestamp;

  if (pkt.Marker && !s.MarkerInsidePictures) {
    if (s.Au.FragmentOpen()) {
      s.Au.Reset();
      if (out) return std::move(*out);
      return support::Fail("unit ended inside a fragment");
    }
    // A unit without a picture (parameter sets, SEI) joins the picture that follows.
    if (s.Au.Any(isPicture)) {
      if (out) {
        s.AuComplete = true;  // given out with the next packet
      } else {
        out = give(pkt.Timestamp);
      }
    }
  }
  if (out) return std::move(*out);
  if (!*took) return NoUnit::kNonStartingFragment;
  return NoUnit::kNeedMorePackets;
}

}  // namespace rtp
