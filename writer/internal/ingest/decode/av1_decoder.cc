/*
 * Joins a temporal unit's OBUs into one low-overhead buffer, measured first so that an unreadable
 * or oversized unit fails before the FFmpeg core gets anything.
 */
#include "writer/internal/ingest/decode/av1_decoder.h"

#include "media/av1/bitstream.h"

namespace writer::ingest::decode {

support::Result<std::optional<RGBAPicture>> AV1Decoder::Decode(
    std::span<const std::vector<uint8_t>> tu) {
  auto size = av1::LowOverheadSize(tu);
  if (!size) return support::Fail(size.error());
  if (*size > kMaxUnitBytes) return support::Fail(ErrUnitTooLarge());
  ORV_RETURN_IF_ERROR(av1::WriteLowOverhead(tu, bitstream_));
  return core_.Send(bitstream_);
}

}  // namespace writer::ingest::decode
