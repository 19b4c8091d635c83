// One output file's audio as one continuous AAC stream.
//
// Records of 8 kHz mono 16-bit PCM arrive in file order, each with the time of its first
// sample. They go through one encoder, so a frame may hold the end of one record and the start
// of the next, and the encoder's priming delay is paid once. Each frame's time follows from
// the samples before it: each timeline starts with just enough silence that its first whole
// frame after the priming begins at its first sample, and the priming frames are dropped. A gap
// between records of up to kMaxFill samples is filled with silence; after a longer gap (or a jump
// back) the stream starts over on a new timeline with a new encoder. Samples that overlap ones
// already taken are dropped.
//
// A stream may outlive its file: fed the first samples of the next file, it puts out the frames
// that hold this file's last samples (no silence padding at the cut), and the next file carries
// on with the same encoder, so neither end of a minute pays the priming or loses a sample.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "reader/internal/processor/aac_encoder.h"
#include "support/error.h"

namespace reader::processor {

struct AacFrame {
  int64_t Pts = 0;            // 8 kHz ticks of the frame's first sample
  std::vector<uint8_t> Adts;  // the frame with its ADTS header
};

class AacStream {
 public:
  static constexpr int64_t kFrameSamples = 1024;
  // Samples by which vo-aacenc's decoded output trails its input (measured: 200 ms at 8 kHz).
  static constexpr int64_t kEncoderDelay = 1600;
  // Silence in front of a timeline: the priming then ends on a frame boundary.
  static constexpr int64_t kLead = 2 * kFrameSamples - kEncoderDelay;
  static constexpr int64_t kMaxFill = 8000;  // 1 s
  // Timing differences this small are rounding of the sender's clock, not gaps.
  static constexpr int64_t kTolerance = 8;
  // Times read back from a file are refused beyond this, so that no sum of times and sample
  // counts overflows, here or once rescaled to 90 kHz.
  static constexpr int64_t kMaxAbsPts = int64_t{1} << 58;
  // Samples past a cut that push out every frame holding a sample before it.
  static constexpr int64_t kLookahead = kFrameSamples + kEncoderDelay;

  AacStream() = default;
  AacStream(const AacStream&) = delete;
  AacStream& operator=(const AacStream&) = delete;

  // pts: 8 kHz ticks of the first sample; samples little-endian 16-bit. Completed frames are
  // appended to out.
  [[nodiscard]] support::Status Add(int64_t pts, std::span<const uint8_t> samples,
                                    std::vector<AacFrame>& out);
  // Ends the stream: the last samples padded with silence and pushed out of the encoder.
  [[nodiscard]] support::Status Finish(std::vector<AacFrame>& out);

  // Whether samples at pts would continue the current timeline (and not start a new one).
  bool Continues(int64_t pts) const;
  // The time after the last sample taken; meaningful while Started().
  int64_t End() const { return origin_ + samples_; }
  bool Started() const { return enc_ != nullptr; }

 private:
  support::Status feed(std::span<const uint8_t> bytes, std::vector<AacFrame>& out);
  support::Status encodeChunk(std::vector<AacFrame>& out);

  std::unique_ptr<AacEncoder> enc_;
  VectorSink sink_;
  int64_t start_ = 0;             // time of the timeline's first sample
  int64_t origin_ = 0;            // time of the silence in front of it
  int64_t samples_ = 0;           // samples taken on this timeline, silence included
  int64_t frames_ = 0;            // frames out of the encoder on this timeline
  std::vector<uint8_t> pending_;  // bytes of an unfinished chunk
};

}  // namespace reader::processor
