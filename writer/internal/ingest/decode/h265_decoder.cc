/*
 * Joins the NAL units of one access unit into a single Annex B buffer and passes it to the FFmpeg
 * decoder core.
 */
#include "writer/internal/ingest/decode/h265_decoder.h"

#include <cstring>

namespace writer::ingest::decode {
namespace {

// ITU-T H.265 Annex B.2: a zero_byte and the three-byte start code before each NAL unit.
constexpr uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};

}  // namespace

support::Result<std::optional<RGBAPicture>> H265Decoder::Decode(
    std::span<const std::vector<uint8_t>> au) {
  size_t total = 0;
  for (const auto& nalu : au) {
    // The first test keeps the subtraction in the second from wrapping below zero, so total stays
    // within kMaxUnitBytes.
    if (total > kMaxUnitBytes - sizeof kStartCode ||
        nalu.size() > kMaxUnitBytes - sizeof kStartCode - total) {
      return support::Fail(ErrUnitTooLarge());
    }
    total += sizeof kStartCode + nalu.size();
  }
  annexB_.resize(total);
  size_t at = 0;
  for (const auto& nalu : au) {
    std::memcpy(annexB_.data() + at, kStartCode, sizeof kStartCode);
    at += sizeof kStartCode;
    // An empty vector may return a null pointer, which memcpy must not be given.
    if (!nalu.empty()) std::memcpy(annexB_.data() + at, nalu.data(), nalu.size());
    at += nalu.size();
  }
  return core_.Send(annexB_);
}

}  // namespace writer::ingest::decode
