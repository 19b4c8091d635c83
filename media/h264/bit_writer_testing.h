// Builds NAL units bit by bit for tests: fixed-width fields, exp-Golomb codes, the stop bit and
// emulation prevention, so that tests can state streams field by field.
#pragma once

#include <cstdint>
#include <vector>

namespace h264::test {

class BitWriter {
 public:
  BitWriter& Bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1u);
    return *this;
  }
  BitWriter& Bit(uint64_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80u >> used_);
    used_ = (used_ + 1) % 8;
    return *this;
  }
  BitWriter& Flag(bool f) { return Bit(f ? 1 : 0); }
  BitWriter& UE(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    return Bits(x, len + 1);
  }
  BitWriter& SE(int32_t v) {
    return UE(v > 0 ? static_cast<uint32_t>(2 * int64_t{v} - 1)
                    : static_cast<uint32_t>(-2 * int64_t{v}));
  }
  // rbsp_trailing_bits (7.3.2.11).
  BitWriter& Trailing() {
    Bit(1);
    while (used_ != 0) Bit(0);
    return *this;
  }
  const std::vector<uint8_t>& Rbsp() const { return bytes_; }

  // The NAL unit: header byte, then the payload with emulation prevention (7.4.1).
  std::vector<uint8_t> Nalu(uint8_t header) const {
    std::vector<uint8_t> out{header};
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = (b == 0) ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;  // bits used in the last byte
};

}  // namespace h264::test
