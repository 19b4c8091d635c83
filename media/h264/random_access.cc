/*
 * Decides whether decoding may start at an access unit. Both public overloads run one template
 * over the NAL units: an IDR slice settles it at once, otherwise a recovery point SEI message and
 * slices that are all intra must both be present, in either order. A truncated SEI message or
 * non-IDR slice header counts as no evidence instead of raising an error.
 */
#include "media/h264/random_access.h"

#include "media/h264/nalu.h"
#include "media/h264/rbsp_reader.h"

namespace h264 {
namespace {

constexpr uint32_t kRecoveryPointPayload = 6;  // Table D-1 (D.1)

// ff_byte values summed up to the last byte (7.3.2.3.1); nullopt past the end.
std::optional<uint32_t> readSeiValue(RbspReader& r) {
  // 0xFF adds 255 and continues, a smaller byte ends the value: FF 05 gives 260.
  uint32_t v = 0;
  for (;;) {
    const uint32_t b = r.ReadBits(8);
    if (r.Overrun()) return std::nullopt;
    v += b;
    if (b != 0xFF) return v;
    if (v > (1u << 24)) return std::nullopt;  // no SEI of ours is this large
  }
}

// slice_type (7.3.3, Table 7-6) is I or SI.
bool isIntraSlice(std::span<const uint8_t> slice) {
  RbspReader r(slice.subspan(1));
  r.ReadUE();  // first_mb_in_slice
  // Types 5 to 9 repeat 0 to 4, so 7 folds to 2 (I) and 9 to 4 (SI).
  const uint32_t type = r.ReadUE() % 5;
  return !r.Overrun() && (type == 2 || type == 4);
}

template <typename Units>
bool isRandomAccess(const Units& au) {
  bool recovery = false;
  bool slice = false;
  // Stays true when there is no slice at all, so slice is tracked separately.
  bool allIntra = true;
  for (const auto& unit : au) {
    std::span<const uint8_t> nalu(unit);
    switch (TypeOf(nalu)) {
      case static_cast<uint8_t>(NaluType::kIdr):
        return true;
      case static_cast<uint8_t>(NaluType::kNonIdr):
        slice = true;
        allIntra = allIntra && isIntraSlice(nalu);
        break;
      case static_cast<uint8_t>(NaluType::kSei):
        recovery = recovery || RecoveryFrameCount(nalu).has_value();
        break;
      default:
        break;
    }
  }
  return recovery && slice && allIntra;
}

}  // namespace

std::optional<uint32_t> RecoveryFrameCount(std::span<const uint8_t> sei) {
  if (!IsType(sei, NaluType::kSei)) return std::nullopt;
  RbspReader r(sei.subspan(1));
  // sei_message()s until rbsp_trailing_bits (7.3.2.3); each ends byte-aligned.
  for (int messages = 0; messages < 64; ++messages) {
    const std::optional<uint32_t> type = readSeiValue(r);
    if (!type || *type == 0x80) return std::nullopt;  // the trailing bits byte
    const std::optional<uint32_t> size = readSeiValue(r);
    if (!size || *size > sei.size()) return std::nullopt;
    if (*type == kRecoveryPointPayload) {
      const uint32_t count = r.ReadUE();
      if (r.Overrun()) return std::nullopt;
      return count;
    }
    // The size counts bytes without emulation prevention, so the skip goes through the reader,
    // which drops those bytes.
    r.SkipBits(static_cast<int>(*size) * 8);
    if (r.Overrun()) return std::nullopt;
  }
  return std::nullopt;
}

bool IsRandomAccess(std::span<const std::span<const uint8_t>> au) { return isRandomAccess(au); }
bool IsRandomAccess(std::span<const std::vector<uint8_t>> au) { return isRandomAccess(au); }

}  // namespace h264
