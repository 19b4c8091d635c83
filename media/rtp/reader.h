// Big-endian readers and writers for RTP headers and payload descriptors. Every read is bounds
// checked: a read past the end yields nothing and leaves the reader where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rtp {

// A cursor over borrowed bytes, which the caller keeps alive. pos_ never exceeds the size, so
// Remaining cannot wrap.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return Remaining() == 0; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> U8() { return ReadBE<uint8_t>(1); }
  std::optional<uint16_t> U16() { return ReadBE<uint16_t>(2); }
  std::optional<uint32_t> U24() { return ReadBE<uint32_t>(3); }
  std::optional<uint32_t> U32() { return ReadBE<uint32_t>(4); }

  // Testing n against Remaining avoids pos_ + n, which could wrap for a huge n. Zero yields an
  // empty span, even at the end.
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (n > Remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool Skip(size_t n) { return Bytes(n).has_value(); }

 private:
  // n may be less than sizeof(T) but not more: U24 fills the low three bytes of a uint32_t. Octets
  // 12 34 give 0x12, then 0x1234.
  template <typename T>
  std::optional<T> ReadBE(size_t n) {
    if (n > Remaining()) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads fields of up to 32 bits, most significant bit first.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  size_t RemainingBits() const { return data_.size() * 8 - pos_; }
  bool SkipBits(size_t n) {
    if (n > RemainingBits()) return false;
    pos_ += n;
    return true;
  }
  // Rounds up: 9 becomes 16, while 8 stays. The end is a multiple of 8, so this cannot pass it.
  void AlignToByte() { pos_ = (pos_ + 7) / 8 * 8; }

  // Zero bits give 0; more than 32 would push the first ones out of v, so that is refused.
  std::optional<uint32_t> Bits(unsigned n) {
    if (n > 32 || n > RemainingBits()) return std::nullopt;
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) {
      // Bit 0 of the stream is the top bit of the first byte, hence the shift of 7.
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return v;
  }

 private:
  std::span<const uint8_t> data_;
  // Counts bits, not bytes.
  size_t pos_ = 0;
};

inline void AppendU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// 0x1234 is appended as 12 34.
inline void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  AppendU16(out, static_cast<uint16_t>(v >> 16));
  AppendU16(out, static_cast<uint16_t>(v));
}
inline void AppendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace rtp
