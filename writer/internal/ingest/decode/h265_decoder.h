// H.265 access units to RGBA pictures through FFmpeg's HEVC decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/error.h"
#include "writer/internal/ingest/decode/ffmpeg_decoder.h"
#include "writer/internal/ingest/decode/picture.h"

namespace writer::ingest::decode {

class H265Decoder {
 public:
  [[nodiscard]] support::Status Initialize() { return core_.Initialize(); }
  // Takes one access unit: its NAL units without start codes. Gives at most one picture.
  [[nodiscard]] support::Result<std::optional<RGBAPicture>> Decode(
      std::span<const std::vector<uint8_t>> au);
  void Close() { core_.Close(); }
  size_t Reinitializations() const { return core_.Reinitializations(); }

 private:
  FFmpegDecoder core_{Codec::kH265};
  std::vector<uint8_t> annexB_;  // reused: grows to the largest unit, then stops allocating
};

}  // namespace writer::ingest::decode
