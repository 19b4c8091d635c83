// A small reorder buffer for RTP over UDP, which may duplicate and reorder (RFC 3550 section
// 5.1). Packets come out in sequence order; a gap that the buffer cannot wait out any longer is
// reported on the next packet as LostBefore, so a depacketiser never joins fragments across it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/rtsp/rtp_packet.h"

namespace rtsp {

// A received datagram and its parsed header; Packet's spans point into Data.
struct OwnedRTPPacket {
  std::vector<uint8_t> Data;
  RTPPacket Packet;
};

class Reorderer {
 public:
  explicit Reorderer(size_t size = 64);
  // Takes one packet and appends to out every packet that is now ready, in order.
  void Process(OwnedRTPPacket packet, std::vector<OwnedRTPPacket>& out);
  // The common case without a copy: true when the packet with seq is the next one and nothing
  // is held, so it may be delivered at once (the buffer then counts it as delivered).
  bool TakeInOrder(uint16_t seq);

 private:
  void flush(std::vector<OwnedRTPPacket>& out);

  size_t size_;
  bool initialized_ = false;
  uint16_t expected_ = 0;
  size_t buffered_ = 0;
  size_t dropsInRow_ = 0;
  size_t head_ = 0;  // slot of sequence expected_; slot head_ + i holds expected_ + i
  std::vector<std::optional<OwnedRTPPacket>> slots_;
};

}  // namespace rtsp
