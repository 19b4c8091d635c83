/*
 * Reads bits and Exp-Golomb values from a NAL unit's payload, dropping emulation prevention bytes
 * as it loads. Running out of data sets overrun_ and yields 0, so callers check for overrun before
 * trusting a value.
 */
#include "media/h264/rbsp_reader.h"

namespace h264 {

bool RbspReader::loadByte() {
  while (pos_ < data_.size()) {
    uint8_t b = data_[pos_++];
    if (zeros_ >= 2 && b == 0x03) {
      // Counting restarts here, so in 00 00 03 00 00 03 both 03 bytes are dropped.
      zeros_ = 0;  // emulation_prevention_three_byte (7.4.1)
      continue;
    }
    zeros_ = (b == 0) ? zeros_ + 1 : 0;
    cur_ = b;
    bitsLeft_ = 8;
    return true;
  }
  return false;
}

uint32_t RbspReader::ReadBit() {
  if (bitsLeft_ == 0 && !loadByte()) {
    overrun_ = true;
    return 0;
  }
  --bitsLeft_;
  return (cur_ >> bitsLeft_) & 1u;
}

uint32_t RbspReader::ReadBits(int n) {
  uint32_t v = 0;
  while (n > 0) {
    if (bitsLeft_ == 0 && !loadByte()) {
      overrun_ = true;
      return 0;
    }
    // At most the rest of the current byte: 12 bits of AB CD come as AB, then C, giving 0xABC.
    int take = n < bitsLeft_ ? n : bitsLeft_;
    uint32_t chunk = (static_cast<uint32_t>(cur_) >> (bitsLeft_ - take)) & ((1u << take) - 1u);
    v = (take == 32) ? chunk : (v << take) | chunk;
    bitsLeft_ -= take;
    n -= take;
  }
  return v;
}

void RbspReader::SkipBits(int n) {
  while (n > 0) {
    int step = n > 32 ? 32 : n;
    ReadBits(step);
    n -= step;
  }
}

uint32_t RbspReader::ReadUE() {
  int leadingZeros = 0;
  while (ReadBit() == 0) {
    // With 31 zeros the largest result is 2^32 - 2, which still fits.
    if (overrun_ || ++leadingZeros > 31) {
      overrun_ = true;
      return 0;
    }
  }
  if (leadingZeros == 0) return 0;
  uint32_t suffix = ReadBits(leadingZeros);
  if (overrun_) return 0;
  return static_cast<uint32_t>((uint64_t{1} << leadingZeros) - 1 + suffix);
}

int32_t RbspReader::ReadSE() {
  uint32_t k = ReadUE();
  // 9.1.1: k maps to (-1)^(k+1) * Ceil(k / 2).
  int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
  // Values 1, 2, 3, 4 become 1, -1, 2, -2.
  return static_cast<int32_t>((k & 1u) ? magnitude : -magnitude);
}

}  // namespace h264
