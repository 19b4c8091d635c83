#include "media/rtsp/reorder.h"

namespace rtsp {

Reorderer::Reorderer(size_t size) : size_(size < 2 ? 2 : size), slots_(size_) {}

void Reorderer::flush(std::vector<OwnedRTPPacket>& out) {
  uint32_t lost = 0;
  for (size_t i = 0; i < size_ && buffered_ > 0; ++i) {
    auto& slot = slots_[(head_ + i) % size_];
    if (!slot) {
      ++lost;
      continue;
    }
    slot->Packet.LostBefore += lost;
    lost = 0;
    expected_ = static_cast<uint16_t>(slot->Packet.SequenceNumber + 1);
    out.push_back(std::move(*slot));
    slot.reset();
    --buffered_;
  }
  head_ = 0;
}

void Reorderer::restart(OwnedRTPPacket packet, std::vector<OwnedRTPPacket>& out) {
  flush(out);
  dropsInRow_ = 0;
  auto skipped = static_cast<uint16_t>(packet.Packet.SequenceNumber - expected_);
  if (skipped < 0x8000) packet.Packet.LostBefore += skipped;
  expected_ = static_cast<uint16_t>(packet.Packet.SequenceNumber + 1);
  out.push_back(std::move(packet));
}

bool Reorderer::TakeInOrder(uint16_t seq) {
  if (!initialized_) {
    initialized_ = true;
    expected_ = static_cast<uint16_t>(seq + 1);
    return true;
  }
  if (buffered_ != 0 || seq != expected_) return false;
  dropsInRow_ = 0;
  head_ = (head_ + 1) % size_;
  expected_ = static_cast<uint16_t>(expected_ + 1);
  return true;
}

void Reorderer::Expire(TimePoint now, std::vector<OwnedRTPPacket>& out) {
  if (buffered_ == 0) return;
  if (now - heldSince_ < kMaxHold && now >= heldSince_) return;
  flush(out);
}

void Reorderer::Process(OwnedRTPPacket packet, TimePoint now, std::vector<OwnedRTPPacket>& out) {
  uint16_t seq = packet.Packet.SequenceNumber;
  if (!initialized_) {
    initialized_ = true;
    expected_ = static_cast<uint16_t>(seq + 1);
    out.push_back(std::move(packet));
    return;
  }
  auto diff = static_cast<int16_t>(seq - expected_);
  if (diff < 0) {
    // Far behind the window: the sender numbers anew. Within it: late or a duplicate, unless
    // many come in a row, which is also a new numbering.
    if (static_cast<size_t>(-diff) <= size_ && ++dropsInRow_ < size_) return;
    restart(std::move(packet), out);
    return;
  }
  dropsInRow_ = 0;
  if (static_cast<size_t>(diff) >= size_) {
    // Too far ahead to wait for the gap: give out what is held and move on.
    restart(std::move(packet), out);
    return;
  }
  if (diff > 0) {
    auto& slot = slots_[(head_ + static_cast<size_t>(diff)) % size_];
    if (!slot) {
      if (buffered_ == 0) heldSince_ = now;
      slot = std::move(packet);
      ++buffered_;
    }
    return;
  }
  // diff == 0: this one and whatever follows it without a gap.
  out.push_back(std::move(packet));
  head_ = (head_ + 1) % size_;
  expected_ = static_cast<uint16_t>(expected_ + 1);
  while (buffered_ > 0 && slots_[head_]) {
    out.push_back(std::move(*slots_[head_]));
    slots_[head_].reset();
    --buffered_;
    head_ = (head_ + 1) % size_;
    expected_ = static_cast<uint16_t>(expected_ + 1);
  }
  // What is still held keeps its time: no packet waits longer than kMaxHold in all.
}

}  // namespace rtsp
