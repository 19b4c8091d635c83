// AV1 temporal units to RGBA pictures through FFmpeg's AV1 decoder, which takes the
// low-overhead bitstream format (AV1 Bitstream and Decoding Process 5.2).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/error.h"
#include "writer/internal/ingest/decode/ffmpeg_decoder.h"
#include "writer/internal/ingest/decode/picture.h"

namespace writer::ingest::decode {

class AV1Decoder {
 public:
  [[nodiscard]] support::Status Initialize() { return core_.Initialize(); }
  // Takes one temporal unit: its OBUs, with or without obu_size. An OBU that cannot be read
  // gives the error of media/av1 unchanged, and nothing is sent. Gives at most one picture.
  [[nodiscard]] support::Result<std::optional<RGBAPicture>> Decode(
      std::span<const std::vector<uint8_t>> tu);
  void Close() { core_.Close(); }
  size_t Reinitializations() const { return core_.Reinitializations(); }

 private:
  FFmpegDecoder core_{Codec::kAV1};
  std::vector<uint8_t> bitstream_;  // reused: grows to the largest unit, then stops allocating
};

}  // namespace writer::ingest::decode
