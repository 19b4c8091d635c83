// 8 kHz mono 16-bit samples, as the recordings carry them, to AAC-LC access units (raw, without
// ADTS headers) with FFmpeg's encoder, for players that take AAC but not G.711 (the live view).
// FFmpeg types are only declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace writer::ingest::decode {

class AacEncoder {
 public:
  struct Unit {
    std::vector<uint8_t> Bytes;
    int64_t Pts = 0;  // 8 kHz ticks of its first sample, on the times given to Encode
  };
  static constexpr int kFrameSamples = 1024;

  [[nodiscard]] static support::Result<std::unique_ptr<AacEncoder>> Make();
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // The AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) of the units.
  const std::vector<uint8_t>& Config() const { return config_; }

  // Takes samples whose first lies at pts (8 kHz ticks) and appends the units that are complete.
  // A gap or overlap in the times starts the next frame afresh at the new time.
  [[nodiscard]] support::Status Encode(int64_t pts, std::span<const int16_t> samples,
                                       std::vector<Unit>& out);

 private:
  AacEncoder() = default;
  support::Status encodeFrame(std::vector<Unit>& out);

  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> config_;
  std::vector<float> pending_;  // samples of the next frame
  int64_t pendingPts_ = 0;      // of pending_'s first sample
};

}  // namespace writer::ingest::decode
