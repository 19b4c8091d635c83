// Writes one MPEG transport stream file from H.264 access units and AAC audio.
//
// Video: parameter sets are taken out of the access units and kept; they are put back in front
// of every random-access point (an IDR access unit, or a recovery point SEI with I slices), so
// each file can be decoded from its first picture. Nothing is written before the file's first
// random-access point; the decoding times come from the DTS extractor. Audio arrives on an 8 kHz
// clock and goes out on the 90 kHz clock of the stream.
//
// Output errors are not lost: the first one is returned by the write during which it happened
// and again by Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/h264/dts_extractor.h"
#include "media/mpegts/writer.h"
#include "reader/internal/processor/buffered_writer.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace reader::processor {

// The last SPS and PPS seen by a muxer, each empty until seen.
struct H264ParameterSets {
  std::vector<uint8_t> SPS;
  std::vector<uint8_t> PPS;
};

// Describes the audio the caller hands in; no field is read: the audio track is always AAC LC,
// 8000 Hz, one channel, as ConvertLPCMToAAC produces it.
struct Mpeg4AudioDescription {};

// What one finished transport stream holds, measured while it was written. Times are 90 kHz
// ticks as handed to the writer (not wrapped to 33 bits); they are meaningful when Frames > 0.
struct StreamSummary {
  uint64_t Frames = 0;   // video access units written; 0: the file holds no picture
  int64_t FirstPts = 0;  // of the first written access unit
  int64_t LastPts = 0;   // of the last one, in decoding order
  int64_t MinPts = 0;    // earliest and latest presentation: the shown span is
  int64_t MaxPts = 0;    // MaxPts - MinPts plus one frame
  int64_t FirstDts = 0;
  int64_t LastDts = 0;
  uint64_t Bytes = 0;  // transport stream bytes, tables and audio included
  // Largest count of bits written within one second of stream time (video DTS, audio PTS).
  uint64_t PeakBitRate = 0;
  // profile_idc, the constraint flags byte and level_idc of the SPS in front of the first
  // written picture (H.264 7.3.2.1.1), as avc1.PPCCLL names them (RFC 6381 3.3).
  uint8_t ProfileIdc = 0;
  uint8_t ConstraintFlags = 0;
  uint8_t LevelIdc = 0;
  bool HasAudio = false;  // an audio PES packet was written
  // Fills what would be tail padding: libc++ 16's std::expected keeps its flag there, and
  // copying a summary into a Result would overwrite it.
  uint32_t Unused = 0;
};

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
  // When set before Initialize, also handed every run of transport packets as it is written.
  mpegts::Sink* Tee = nullptr;

  // Creates (or empties) FileName with bits 0666 less the umask; a symbolic link there is refused.
  [[nodiscard]] support::Status Initialize();
  // pts in 90 kHz ticks; au the NAL units of one access unit without start codes. Dropping an
  // access unit (no slice, or before the first IDR) is success. A PTS beyond +-2^62 is refused.
  [[nodiscard]] support::Status WriteH264(int64_t pts, std::span<const std::vector<uint8_t>> au);
  [[nodiscard]] support::Status WriteH264(int64_t pts,
                                          std::span<const std::span<const uint8_t>> au);
  // aus: AAC access units, each raw or one or more ADTS frames; pts in 8 kHz ticks. All go into
  // one PES packet; with no bytes at all nothing is written. A PTS beyond +-2^62 on either
  // clock is refused.
  [[nodiscard]] support::Status WriteAAC(std::span<const std::vector<uint8_t>> aus, int64_t pts);
  // Flushes and closes the file and tells what it holds; returns instead the first output error
  // met since Initialize, if any, together with a failure of the final flush or of closing.
  [[nodiscard]] support::Result<StreamSummary> Close();

 private:
  support::Status writeH264Locked(int64_t pts, std::span<const std::span<const uint8_t>> au);
  void printCounters();
  void measure(int64_t time, uint64_t bytesBefore);

  // The writer's sink: the buffer, and Tee.
  class Fanout : public mpegts::Sink {
   public:
    Fanout(BufferedWriter& file, mpegts::Sink* tee) : file_(file), tee_(tee) {}
    support::Status Write(std::span<const uint8_t> data) override;

   private:
    BufferedWriter& file_;
    mpegts::Sink* tee_;
  };

  support::UniqueFd f_;
  std::optional<BufferedWriter> b_;
  std::optional<Fanout> out_;
  std::optional<mpegts::Writer> w_;
  std::optional<h264::DtsExtractor> dtsExtractor_;
  std::mutex mutex_;  // held for the whole of WriteH264 and WriteAAC
  // Reused between calls so that a steady stream allocates nothing per access unit.
  std::vector<std::span<const uint8_t>> given_;  // the caller's units, as views
  std::vector<std::span<const uint8_t>> kept_;
  std::vector<std::span<const uint8_t>> au_;
  StreamSummary summary_;
  // Units of the last second of stream time: (time, bytes), for PeakBitRate.
  std::deque<std::pair<int64_t, uint64_t>> window_;
  uint64_t windowBytes_ = 0;
};

// v / d * m + (v % d) * m / d, every division truncating toward zero: rescales a time from clock
// rate d to clock rate m. The products are exact (128 bits); a result beyond the 64-bit range
// is clamped to it.
int64_t multiplyAndDivide(int64_t v, int64_t m, int64_t d);

// The process-wide NAL unit counters: handed to WriteH264, type read, IDR slices.
struct NaluCounts {
  uint64_t Handed = 0;
  uint64_t Typed = 0;
  uint64_t Idr = 0;
};
NaluCounts CurrentNaluCounts();

}  // namespace reader::processor
