// Bit reading over a NAL unit payload (ITU-T H.264 7.2, 7.4.1, 9.1).
//
// The reader removes emulation prevention bytes on the fly (00 00 03 -> 00 00), so no copy of
// the unit is made. A read past the end yields zero bits and marks the reader as overrun; the
// caller checks Overrun() once a group of fields is read, before any value is trusted for a
// loop bound or an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace h264 {

class RbspReader {
 public:
  explicit RbspReader(std::span<const uint8_t> payload) : data_(payload) {}

  uint32_t ReadBit();
  bool ReadFlag() { return ReadBit() != 0; }
  // n in [0, 32].
  uint32_t ReadBits(int n);
  void SkipBits(int n);
  // Exp-Golomb ue(v) (9.1); codes longer than 32 bits mark the reader as overrun.
  uint32_t ReadUE();
  // se(v) (9.1.1).
  int32_t ReadSE();

  bool Overrun() const { return overrun_; }

 private:
  // Loads the next payload byte (after emulation prevention removal) into cur_.
  bool loadByte();

  std::span<const uint8_t> data_;
  size_t pos_ = 0;    // next raw byte of data_
  int zeros_ = 0;     // consecutive zero bytes just consumed, for 00 00 03 detection
  uint8_t cur_ = 0;   // the byte being read
  int bitsLeft_ = 0;  // unread bits of cur_
  bool overrun_ = false;
};

}  // namespace h264
