// Big-endian box building for ISO/IEC 14496-12 (4.2): a box is a 32-bit size, a four-character
// type and its body; a full box adds an 8-bit version and 24 bits of flags. Boxes nest, so the
// writer keeps the starts of the open ones and patches their sizes when they close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mp4 {

class BoxWriter {
 public:
  explicit BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { uint(v, 2); }
  void U24(uint32_t v) { uint(v, 3); }
  void U32(uint32_t v) { uint(v, 4); }
  void U64(uint64_t v) { uint(v, 8); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void FourCC(std::string_view type);

  // Starts a box; every Open is matched by a Close.
  void Open(std::string_view type);
  void OpenFull(std::string_view type, uint8_t version, uint32_t flags);
  void Close();

  size_t Size() const { return out_.size(); }
  // For writers of whole boxes that take the buffer itself.
  std::vector<uint8_t>& Out() { return out_; }

 private:
  void uint(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::vector<uint8_t>& out_;
  std::vector<size_t> open_;  // starts of the boxes not yet closed
};

}  // namespace mp4
