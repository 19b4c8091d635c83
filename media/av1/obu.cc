/*
 * Decodes OBU headers and reads, measures and writes leb128 numbers. The functions share no state,
 * and the two readers look only at the start of their input, reporting how many bytes they used so
 * that a caller can step past them.
 */
#include "media/av1/obu.h"

namespace av1 {
namespace {

// First header byte (5.3.2): forbidden bit, four bits of type, extension flag, size field flag,
// reserved bit.
enum HeaderBits : uint8_t {
  kForbidden = 0x80,
  kExtension = 0x04,
  kSizeField = 0x02,
};
constexpr int kTypeShift = 3;
constexpr uint8_t kTypeMask = 0x0F;

}  // namespace

// For example, 0x36 is 0 0110 1 1 0: type 6 with both flags set, so a second byte is required and
// Size is 2.
support::Result<ObuHeader> ParseObuHeader(std::span<const uint8_t> obu) {
  static const support::Error missing("OBU header is missing");
  static const support::Error forbidden("OBU forbidden bit is set");
  static const support::Error noExtension("OBU extension header is truncated");
  if (obu.empty()) return support::Fail(missing);
  const uint8_t b = obu[0];
  if (b & kForbidden) return support::Fail(forbidden);
  ObuHeader h;
  h.Type = static_cast<uint8_t>((b >> kTypeShift) & kTypeMask);
  h.ExtensionFlag = (b & kExtension) != 0;
  h.HasSizeField = (b & kSizeField) != 0;
  h.Size = 1;
  if (h.ExtensionFlag) {
    if (obu.size() < 2) return support::Fail(noExtension);
    // 5.3.3: temporal_id f(3), spatial_id f(2), extension_header_reserved_3bits f(3).
    h.TemporalID = static_cast<uint8_t>(obu[1] >> 5);
    h.SpatialID = static_cast<uint8_t>((obu[1] >> 3) & 0x03);
    h.Size = 2;
  }
  return h;
}

// Seven bits per byte, lowest group first: E5 8E 26 gives 101 + (14 << 7) + (38 << 14) = 624485.
// Eight bytes fill at most 56 bits, so the shift cannot overflow and the range check can wait for
// the last byte.
support::Result<Leb128> ReadLeb128(std::span<const uint8_t> data) {
  static const support::Error truncated("LEB128 value is truncated");
  static const support::Error tooLong("LEB128 value is longer than 8 bytes");
  static const support::Error tooLarge("LEB128 value is larger than 2^32 - 1");
  Leb128 r;
  for (size_t i = 0; i < kMaxLeb128Bytes; ++i) {
    if (i >= data.size()) return support::Fail(truncated);
    const uint8_t b = data[i];
    r.Value |= uint64_t{b & 0x7Fu} << (7 * i);
    r.Length = i + 1;
    if ((b & 0x80) == 0) {
      if (r.Value > kMaxLeb128Value) return support::Fail(tooLarge);
      return r;
    }
  }
  return support::Fail(tooLong);
}

// Zero still takes one byte. The loop must match the one in WriteLeb128, since callers size
// buffers by this result.
size_t Leb128Size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

size_t WriteLeb128(uint64_t value, std::span<uint8_t> out) {
  size_t i = 0;
  while (value >= 0x80) {
    out[i++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[i++] = static_cast<uint8_t>(value);
  return i;
}

}  // namespace av1
