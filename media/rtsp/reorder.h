// A small reorder buffer for RTP over UDP, which may duplicate and reorder (RFC 3550 section
// 5.1). Packets come out in sequence order; a gap that the buffer cannot wait out any longer is
// given up and counted on the next packet as LostBefore, and the numbering keeps showing it, so
// a depacketiser never joins fragments across it.
// A packet waits behind a gap for at most kMaxHold, and a jump of the numbering by more than
// the window, either way, is taken as a new origin at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/rtsp/rtp_packet.h"
#include "support/clock.h"

namespace rtsp {

// A received datagram and its parsed header; Packet's spans point into Data.
struct OwnedRTPPacket {
  std::vector<uint8_t> Data;
  RTPPacket Packet;
};

class Reorderer {
 public:
  using TimePoint = support::Clock::TimePoint;
  static constexpr std::chrono::milliseconds kMaxHold{200};

  explicit Reorderer(size_t size = 64);
  // Takes one packet that arrived at now and appends to out every packet that is now ready,
  // in order.
  void Process(OwnedRTPPacket packet, TimePoint now, std::vector<OwnedRTPPacket>& out);
  // The common case without a copy: true when the packet with seq is the next one and nothing
  // is held, so it may be delivered at once (the buffer then counts it as delivered).
  bool TakeInOrder(uint16_t seq);
  // Gives up waiting for a gap once the first packet held behind it has waited kMaxHold (or
  // the clock went back), appending what was held to out.
  void Expire(TimePoint now, std::vector<OwnedRTPPacket>& out);
  bool Holding() const { return buffered_ > 0; }

 private:
  void flush(std::vector<OwnedRTPPacket>& out);
  void restart(OwnedRTPPacket packet, std::vector<OwnedRTPPacket>& out);

  size_t size_;
  bool initialized_ = false;
  uint16_t expected_ = 0;
  size_t buffered_ = 0;
  size_t dropsInRow_ = 0;
  size_t head_ = 0;  // slot of sequence expected_; slot head_ + i holds expected_ + i
  TimePoint heldSince_{};
  std::vector<std::optional<OwnedRTPPacket>> slots_;
};

}  // namespace rtsp
