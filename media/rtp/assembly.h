// Shared by the depacketisers of units that span packets: the rules that keep fragments of
// different units apart, and the bounded buffer of the unit in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/rtp/depacketizer.h"
#include "media/rtp/packet.h"
#include "support/error.h"

namespace rtp {

// Watches sequence numbers and timestamps. All packets of one unit share a timestamp and come
// with consecutive sequence numbers; a unit that misses a packet is discarded whole rather than
// completed from what is left.
class Continuity {
 public:
  enum class Verdict {
    kTake,     // the packet continues the unit in progress, or starts one
    kRestart,  // a new timestamp after lost packets, or where it must end the unit in progress:
               // that unit lost its end; drop it
    kLost,     // packets of the unit in progress were lost: drop it and this packet
    kDiscard,  // the packet belongs to a unit being discarded
    kRepeat,   // the same sequence number again: a duplicate, taken no further
  };

  // newTimestampEndsUnit: whether a unit in progress must end before a new timestamp. It need
  // not for H.264 and H.265 parameter sets that some senders stamp apart from their picture.
  Verdict Next(const Packet& pkt, bool inProgress, bool newTimestampEndsUnit);
  // Discards the packets after pkt that carry its timestamp, up to the one with the marker bit.
  void DiscardRestOf(const Packet& pkt);

 private:
  bool haveSeq_ = false;
  uint16_t lastSeq_ = 0;
  uint32_t unitTimestamp_ = 0;
  bool discarding_ = false;
  uint32_t discardTimestamp_ = 0;
};

// The cause of the error given when a unit outgrows a cap; the rest of that unit is discarded.
const support::Error& ErrUnitTooLarge();

// Runs decode(pkt) under the continuity rules; reset() must drop the unit in progress.
template <typename Decode, typename Reset>
support::Result<Decoded> DecodeInOrder(Continuity& continuity, const Packet& pkt, bool inProgress,
                                       bool newTimestampEndsUnit, Decode&& decode, Reset&& reset);

// The parts of the unit in progress; the last part may still be growing (an open fragment).
// Growing past the byte or part cap drops the unit with an error. The units given out go to
// their takers, so a new one is sized from the last ones: its list of parts, and an open
// fragment, start with room for what the last unit and the last whole fragment held, so that
// the fragments of one NAL unit are mostly appended without growing it again.
class UnitBuffer {
 public:
  UnitBuffer(size_t maxBytes, size_t maxParts) : maxBytes_(maxBytes), maxParts_(maxParts) {}

  bool Empty() const { return parts_.empty(); }
  bool FragmentOpen() const { return open_; }
  size_t Size() const { return size_; }

  // Adds a whole part; an open fragment must have been ended or dropped.
  support::Status AddPart(std::span<const uint8_t> part);
  // Opens a new part made of head followed by body.
  support::Status StartFragment(std::span<const uint8_t> head, std::span<const uint8_t> body);
  support::Status AppendFragment(std::span<const uint8_t> data);
  void EndFragment();
  // Removes the open fragment, if any, keeping the completed parts.
  void DropFragment();
  Unit Take();
  void Reset();
  // The parts so far, the open fragment last if there is one.
  const Unit& Parts() const { return parts_; }
  // Whether any part, the open fragment included, satisfies pred.
  template <typename Pred>
  bool Any(Pred&& pred) const {
    for (const auto& part : parts_) {
      if (pred(part)) return true;
    }
    return false;
  }

 private:
  support::Status Reserve(size_t more, size_t moreParts);
  // A new part, in a list of parts that has room for as many as the last unit's.
  std::vector<uint8_t>& newPart();

  size_t maxBytes_;
  size_t maxParts_;
  Unit parts_;
  size_t size_ = 0;
  bool open_ = false;
  size_t partsHint_ = 0;     // parts of the last unit given out
  size_t fragmentHint_ = 0;  // room for an open fragment: a little more than the last whole one
};

// Takes one fragment of a part (H.264 FU-A, H.265 FU). A start fragment opens the part with head
// before body, dropping an open one whose end never came. A later fragment without a start is
// the non-starting outcome: false, and the rest of the unit is discarded.
support::Result<bool> TakeFragment(UnitBuffer& unit, Continuity& continuity, const Packet& pkt,
                                   bool start, bool end, std::span<const uint8_t> head,
                                   std::span<const uint8_t> body);

// Takes one piece of a frame carried as a byte string (VP8, VP9, Motion JPEG) in a one-part
// buffer: start opens a new frame, end completes it.
support::Result<Decoded> TakeFramePiece(UnitBuffer& frame, Continuity& continuity,
                                        const Packet& pkt, bool start, bool end,
                                        std::span<const uint8_t> data);

// Takes the NAL units of an aggregation packet body (RFC 6184 STAP-A, RFC 7798 AP without DON),
// each behind a 16-bit size. Every size is checked before anything is taken.
support::Status AddAggregated(std::span<const uint8_t> body, UnitBuffer& unit);

// The end of a unit made of parts: complete at the marker bit (RFC 6184 section 5.1, RFC 7798
// section 4.1, AV1 RTP section 4.2), unless a fragment is still open.
support::Result<Decoded> CompleteAtMarker(const Packet& pkt, UnitBuffer& unit);

template <typename Decode, typename Reset>
support::Result<Decoded> DecodeInOrder(Continuity& continuity, const Packet& pkt, bool inProgress,
                                       bool newTimestampEndsUnit, Decode&& decode, Reset&& reset) {
  static const support::Error lost("RTP packets lost, unit in progress dropped");
  static const support::Error endMissing("unit in progress dropped: its last packet is missing");
  bool restarted = false;
  switch (continuity.Next(pkt, inProgress, newTimestampEndsUnit)) {
    case Continuity::Verdict::kTake:
      break;
    case Continuity::Verdict::kRestart:
      reset();
      restarted = true;
      break;
    case Continuity::Verdict::kLost:
      reset();
      return support::Fail(lost);
    case Continuity::Verdict::kDiscard:
      return NoUnit::kNonStartingFragment;
    case Continuity::Verdict::kRepeat:
      return NoUnit::kNeedMorePackets;
  }
  support::Result<Decoded> out = decode(pkt);
  if (!out && out.error().Is(ErrUnitTooLarge())) continuity.DiscardRestOf(pkt);
  // Report the dropped unit once, unless this packet has something better to say.
  if (restarted && out && !out->HasUnit()) return support::Fail(endMissing);
  return out;
}

}  // namespace rtp
