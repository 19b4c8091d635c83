// VP8 or VP9 frames to RGBA pictures through FFmpeg's decoder of that codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "support/error.h"
#include "writer/internal/ingest/decode/ffmpeg_decoder.h"
#include "writer/internal/ingest/decode/picture.h"

namespace writer::ingest::decode {

enum class VPCodec { kVP8, kVP9 };

class VPDecoder {
 public:
  explicit VPDecoder(VPCodec codec = VPCodec::kVP8)
      : core_(codec == VPCodec::kVP9 ? Codec::kVP9 : Codec::kVP8) {}

  [[nodiscard]] support::Status Initialize() { return core_.Initialize(); }
  // Takes one frame; its bytes go to FFmpeg as they are. Gives at most one picture.
  [[nodiscard]] support::Result<std::optional<RGBAPicture>> Decode(std::span<const uint8_t> frame) {
    return core_.Send(frame);
  }
  void Close() { core_.Close(); }
  size_t Reinitializations() const { return core_.Reinitializations(); }

 private:
  FFmpegDecoder core_;
};

}  // namespace writer::ingest::decode
