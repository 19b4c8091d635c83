// Writes one MPEG transport stream file from H.264 access units and AAC audio.
//
// Video: parameter sets are taken out of the access units and kept; they are put back in front
// of every IDR access unit, so each file can be decoded from its first picture. Nothing is
// written before the file's first IDR access unit; the decoding times come from the DTS
// extractor. Audio arrives on an 8 kHz clock and goes out on the 90 kHz clock of the stream.
//
// Output errors are not lost: the first one is returned by the write during which it happened
// and again by Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/h264/dts_extractor.h"
#include "media/mpegts/writer.h"
#include "reader/internal/processor/buffered_writer.h"
#include "support/error.h"

namespace processor {

// The last SPS and PPS seen by a muxer, each empty until seen.
struct H264ParameterSets {
  std::vector<uint8_t> SPS;
  std::vector<uint8_t> PPS;
};

// Describes the audio the caller hands in; no field is read: the audio track is always AAC LC,
// 8000 Hz, one channel, as ConvertLPCMToAAC produces it.
struct Mpeg4AudioDescription {};

// Destroying a muxer that was not closed closes its file without writing out the buffer.
class MpegtsMuxer {
 public:
  MpegtsMuxer() = default;
  ~MpegtsMuxer();
  MpegtsMuxer(const MpegtsMuxer&) = delete;
  MpegtsMuxer& operator=(const MpegtsMuxer&) = delete;

  std::string FileName;
  H264ParameterSets* H264Format = nullptr;
  Mpeg4AudioDescription* Mpeg4AudioFormat = nullptr;

  // Creates (or empties) FileName with bits 0666 less the umask.
  [[nodiscard]] support::Status Initialize();
  // pts in 90 kHz ticks; au the NAL units of one access unit without start codes. Dropping an
  // access unit (no slice, or before the first IDR) is success.
  [[nodiscard]] support::Status WriteH264(int64_t pts, std::span<const std::vector<uint8_t>> au);
  // aus: AAC access units, each raw or one or more ADTS frames; pts in 8 kHz ticks. All go into
  // one PES packet; with no bytes at all nothing is written.
  [[nodiscard]] support::Status WriteAAC(std::span<const std::vector<uint8_t>> aus, int64_t pts);
  // Flushes and closes the file; returns the first output error met since Initialize, if any,
  // together with a failure of the final flush or of closing.
  [[nodiscard]] support::Status Close();

 private:
  support::Status writeH264Locked(int64_t pts, std::span<const std::vector<uint8_t>> au);
  void printCounters();

  int f_ = -1;
  std::optional<BufferedWriter> b_;
  std::optional<mpegts::Writer> w_;
  std::optional<h264::DtsExtractor> dtsExtractor_;
  std::mutex mutex_;  // held for the whole of WriteH264 and WriteAAC
  // Reused between calls so that a steady stream allocates nothing per access unit.
  std::vector<std::span<const uint8_t>> kept_;
  std::vector<std::span<const uint8_t>> au_;
};

// v / d * m + (v % d) * m / d, every division truncating toward zero: rescales a time from clock
// rate d to clock rate m without forming v * m.
int64_t multiplyAndDivide(int64_t v, int64_t m, int64_t d);

// The process-wide NAL unit counters: handed to WriteH264, type read, IDR slices.
struct NaluCounts {
  uint64_t Handed = 0;
  uint64_t Typed = 0;
  uint64_t Idr = 0;
};
NaluCounts CurrentNaluCounts();

}  // namespace processor
