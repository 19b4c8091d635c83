/*
 * Judges packets by sequence number and timestamp, and collects the parts of a unit in a buffer
 * with byte and part caps. The fragment helper ties the two together: a fragment that arrives with
 * nothing open empties the buffer and makes the continuity check skip the rest of that timestamp.
 * Sizes are charged against the caps before bytes are copied, and an overrun empties the buffer,
 * so no partly stored unit is continued. An end flag or the marker bit then hands the parts out.
 */
#include "media/rtp/assembly.h"

#include <algorithm>
#include <string>
#include <utility>

#include "media/rtp/reader.h"

namespace rtp {

const support::Error& ErrUnitTooLarge() {
  static const support::Error e("unit too large");
  return e;
}

Continuity::Verdict Continuity::Next(const Packet& pkt, bool inProgress,
                                     bool newTimestampEndsUnit) {
  if (haveSeq_ && pkt.SequenceNumber == lastSeq_) return Verdict::kRepeat;
  // The cast makes the successor of 65535 equal 0; without it the sum is an int, 65536, and each
  // wrap would count as a gap.
  bool gap = haveSeq_ && pkt.SequenceNumber != static_cast<uint16_t>(lastSeq_ + 1);
  haveSeq_ = true;
  lastSeq_ = pkt.SequenceNumber;
  // The packet with the marker is itself discarded but ends the discarding. If that packet was
  // lost, the first new timestamp ends it instead.
  if (discarding_) {
    if (pkt.Timestamp == discardTimestamp_) {
      discarding_ = !pkt.Marker;
      return Verdict::kDiscard;
    }
    discarding_ = false;
  }
  const bool newTimestamp = pkt.Timestamp != unitTimestamp_;
  unitTimestamp_ = pkt.Timestamp;
  if (!inProgress) return Verdict::kTake;
  // With a new timestamp the hole cost the old unit its end, while this packet may still start a
  // unit, so it is kept. A gap within one timestamp loses this packet too.
  if (newTimestamp && (gap || newTimestampEndsUnit)) return Verdict::kRestart;
  if (gap) {
    DiscardRestOf(pkt);
    return Verdict::kLost;
  }
  return Verdict::kTake;
}

void Continuity::DiscardRestOf(const Packet& pkt) {
  discarding_ = !pkt.Marker;
  discardTimestamp_ = pkt.Timestamp;
}

support::Status UnitBuffer::Reserve(size_t more, size_t moreParts) {
  // Subtracting from the cap cannot wrap, because size_ never exceeds maxBytes_, whereas size_ +
  // more could overflow.
  if (more > maxBytes_ - size_) {
    size_t had = size_;
    Reset();
    // ErrUnitTooLarge goes in as the cause so that DecodeInOrder can recognise it and discard the
    // packets left of this unit.
    return support::Fail(support::Error("unit in progress dropped: " + std::to_string(had + more) +
                                            " bytes exceed the limit of " +
                                            std::to_string(maxBytes_),
                                        ErrUnitTooLarge()));
  }
  if (moreParts > maxParts_ - parts_.size()) {
    Reset();
    return support::Fail(support::Error(
        "unit in progress dropped: more than " + std::to_string(maxParts_) + " parts",
        ErrUnitTooLarge()));
  }
  size_ += more;
  return {};
}

std::vector<uint8_t>& UnitBuffer::newPart() {
  // Capacity is zero for a new buffer and after Take(), so the hint is applied once per unit given
  // out; Reset() only clears the list and keeps its room.
  if (parts_.capacity() == 0) parts_.reserve(std::max<size_t>(partsHint_, 1));
  return parts_.emplace_back();
}

support::Status UnitBuffer::AddPart(std::span<const uint8_t> part) {
  ORV_RETURN_IF_ERROR(Reserve(part.size(), 1));
  open_ = false;
  newPart().assign(part.begin(), part.end());
  return {};
}

support::Status UnitBuffer::StartFragment(std::span<const uint8_t> head,
                                          std::span<const uint8_t> body) {
  ORV_RETURN_IF_ERROR(Reserve(head.size() + body.size(), 1));
  // Reserve() has already counted head and body, so the bound adds them back. With a cap of 1000,
  // 100 bytes stored and a fragment of 50, size_ is 150 and the bound is 900.
  auto& part = newPart();
  // The room left under the cap bounds what a hint may reserve.
  part.reserve(std::max(head.size() + body.size(),
                        std::min(fragmentHint_, maxBytes_ - size_ + head.size() + body.size())));
  part.insert(part.end(), head.begin(), head.end());
  part.insert(part.end(), body.begin(), body.end());
  open_ = true;
  return {};
}

void UnitBuffer::EndFragment() {
  // A fragment that ended at 4000 bytes makes the next hint 5000. The size is read only while
  // open_ is set, so a second call leaves the hint alone.
  if (open_) fragmentHint_ = parts_.back().size() + parts_.back().size() / 4;
  open_ = false;
}

support::Status UnitBuffer::AppendFragment(std::span<const uint8_t> data) {
  if (!open_) return support::Fail("no fragment in progress");
  // The open part was counted when it started, hence zero more parts. On failure parts_ is already
  // empty, so back() must not be reached.
  ORV_RETURN_IF_ERROR(Reserve(data.size(), 0));
  parts_.back().insert(parts_.back().end(), data.begin(), data.end());
  return {};
}

void UnitBuffer::DropFragment() {
  if (!open_) return;
  size_ -= parts_.back().size();
  parts_.pop_back();
  open_ = false;
}

Unit UnitBuffer::Take() {
  partsHint_ = parts_.size();
  Unit out = std::move(parts_);
  parts_ = Unit();
  Reset();
  return out;
}

void UnitBuffer::Reset() {
  parts_.clear();
  size_ = 0;
  open_ = false;
}

support::Result<bool> TakeFragment(UnitBuffer& unit, Continuity& continuity, const Packet& pkt,
                                   bool start, bool end, std::span<const uint8_t> head,
                                   std::span<const uint8_t> body) {
  if (start) {
    unit.DropFragment();
    ORV_RETURN_IF_ERROR(unit.StartFragment(head, body));
  } else {
    if (!unit.FragmentOpen()) {
      // Parts completed earlier in the unit go too, since the unit can no longer be whole.
      unit.Reset();
      continuity.DiscardRestOf(pkt);
      return false;
    }
    ORV_RETURN_IF_ERROR(unit.AppendFragment(body));
  }
  if (end) unit.EndFragment();
  return true;
}

support::Result<Decoded> TakeFramePiece(UnitBuffer& frame, Continuity& continuity,
                                        const Packet& pkt, bool start, bool end,
                                        std::span<const uint8_t> data) {
  auto took = TakeFragment(frame, continuity, pkt, start, end, {}, data);
  if (!took) return support::Fail(took.error());
  if (!*took) return NoUnit::kNonStartingFragment;
  if (!end) return NoUnit::kNeedMorePackets;
  return frame.Take();
}

support::Status AddAggregated(std::span<const uint8_t> body, UnitBuffer& unit) {
  if (body.empty()) return support::Fail("aggregation packet holds no NAL unit");
  // This pass only checks, so a malformed body leaves the unit untouched: in 00 02 AA BB 00 05 CC
  // the second size exceeds the one byte left, and AA BB is not added either.
  for (ByteReader r(body); !r.Empty();) {
    auto size = r.U16();
    if (!size) return support::Fail("aggregation packet is truncated");
    if (*size == 0) return support::Fail("aggregation packet holds an empty NAL unit");
    if (!r.Skip(*size)) return support::Fail("aggregated NAL unit size exceeds the packet");
  }
  // The results are dereferenced unchecked because the first pass proved each size. AddPart() can
  // still fail on a cap, which drops the whole unit.
  for (ByteReader r(body); !r.Empty();) {
    ORV_RETURN_IF_ERROR(unit.AddPart(*r.Bytes(*r.U16())));
  }
  return {};
}

support::Result<Decoded> CompleteAtMarker(const Packet& pkt, UnitBuffer& unit) {
  if (!pkt.Marker) return NoUnit::kNeedMorePackets;
  if (unit.FragmentOpen()) {
    unit.Reset();
    return support::Fail("unit ended inside a fragment");
  }
  return unit.Take();
}

}  // namespace rtp
