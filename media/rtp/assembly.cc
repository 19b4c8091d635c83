#include "media/rtp/assembly.h"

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
  bool gap = haveSeq_ && pkt.SequenceNumber != static_cast<uint16_t>(lastSeq_ + 1);
  haveSeq_ = true;
  lastSeq_ = pkt.SequenceNumber;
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
  if (more > maxBytes_ - size_) {
    size_t had = size_;
    Reset();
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

support::Status UnitBuffer::AddPart(std::span<const uint8_t> part) {
  ORV_RETURN_IF_ERROR(Reserve(part.size(), 1));
  open_ = false;
  parts_.emplace_back(part.begin(), part.end());
  return {};
}

support::Status UnitBuffer::StartFragment(std::span<const uint8_t> head,
                                          std::span<const uint8_t> body) {
  ORV_RETURN_IF_ERROR(Reserve(head.size() + body.size(), 1));
  auto& part = parts_.emplace_back();
  part.reserve(head.size() + body.size());
  part.insert(part.end(), head.begin(), head.end());
  part.insert(part.end(), body.begin(), body.end());
  open_ = true;
  return {};
}

support::Status UnitBuffer::AppendFragment(std::span<const uint8_t> data) {
  if (!open_) return support::Fail("no fragment in progress");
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
  Unit out = std::move(parts_);
  Reset();
  return out;
}

void UnitBuffer::Reset() {
  parts_.clear();
  size_ = 0;
  open_ = false;
}

support::Status TakeFragment(UnitBuffer& unit, Continuity& continuity, const Packet& pkt,
                             bool start, bool end, std::span<const uint8_t> head,
                             std::span<const uint8_t> body) {
  if (start) {
    unit.DropFragment();
    ORV_RETURN_IF_ERROR(unit.StartFragment(head, body));
  } else {
    if (!unit.FragmentOpen()) {
      unit.Reset();
      continuity.DiscardRestOf(pkt);
      return support::Fail(ErrNonStartingFragment());
    }
    ORV_RETURN_IF_ERROR(unit.AppendFragment(body));
  }
  if (end) unit.EndFragment();
  return {};
}

support::Result<Unit> TakeFramePiece(UnitBuffer& frame, Continuity& continuity, const Packet& pkt,
                                     bool start, bool end, std::span<const uint8_t> data) {
  ORV_RETURN_IF_ERROR(TakeFragment(frame, continuity, pkt, start, end, {}, data));
  if (!end) return support::Fail(ErrNeedMorePackets());
  return frame.Take();
}

support::Status AddAggregated(std::span<const uint8_t> body, UnitBuffer& unit) {
  if (body.empty()) return support::Fail("aggregation packet holds no NAL unit");
  for (ByteReader r(body); !r.Empty();) {
    auto size = r.U16();
    if (!size) return support::Fail("aggregation packet is truncated");
    if (*size == 0) return support::Fail("aggregation packet holds an empty NAL unit");
    if (!r.Skip(*size)) return support::Fail("aggregated NAL unit size exceeds the packet");
  }
  for (ByteReader r(body); !r.Empty();) {
    ORV_RETURN_IF_ERROR(unit.AddPart(*r.Bytes(*r.U16())));
  }
  return {};
}

support::Result<Unit> CompleteAtMarker(const Packet& pkt, UnitBuffer& unit) {
  if (!pkt.Marker) return support::Fail(ErrNeedMorePackets());
  if (unit.FragmentOpen()) {
    unit.Reset();
    return support::Fail("unit ended inside a fragment");
  }
  return unit.Take();
}

}  // namespace rtp
