// MPEG transport stream writer (ISO/IEC 13818-1) for one program of H.264 video and MPEG-4
// audio with ADTS framing.
//
// Every access unit becomes one PES packet (2.4.3.6) and every PES packet starts a new
// transport packet, so a PES PTS always refers to the first access unit that begins in it
// (2.4.3.7). What the writer assumes and guarantees:
// - PAT and PMT are sent before the first PES packet, again after 40 PES packets, and before
//   every random-access PES packet of the PCR PID, so that a reader may start there.
// - The PCR PID is the PID of the first track written. A PCR is carried on the first PES packet
//   of that PID, on each random-access video PES packet, on every third one, and on any whose
//   successor could otherwise come more than 90 ms after the last PCR (by DTS); where PES
//   packets are more than 0.1 s apart, packets of adaptation field only carry PCRs in between,
//   so that PCRs are at most 0.1 s apart (2.7.2). A PCR runs 0.1 s ahead of the DTS of its PES
//   packet, which leaves the decoder that much buffer and lets every packet arrive before its
//   DTS at the rate the PCRs imply. So that a stream whose times start at zero does not begin
//   with a PCR wrapped to the end of its range, the whole timeline moves instead: every PTS
//   and DTS is written 0.1 s later than given, and the PCR is the time given. The move is the
//   same for every stream, so consecutive streams of one timeline stay continuous.
// - Timestamps are taken modulo 2^33; a caller may hand in times beyond that range.
// - Nothing reaches the sink before the first access unit, and each call hands the sink one
//   contiguous run of whole transport packets.
// Buffers are kept between calls, so a steady stream costs no allocation per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/error.h"

namespace mpegts {

constexpr size_t kPacketSize = 188;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kProgramNumber = 1;

// Where transport packets go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual support::Status Write(std::span<const uint8_t> data) = 0;
};

enum class CodecKind { kH264, kMpeg4Audio };

// AudioSpecificConfig fields an ADTS header repeats (ISO/IEC 14496-3 1.6.2.1).
struct Mpeg4AudioConfig {
  uint8_t ObjectType = 2;  // AAC LC
  uint32_t SampleRate = 8000;
  uint8_t ChannelCount = 1;
};

struct Track {
  uint16_t PID = 0;
  CodecKind Codec = CodecKind::kH264;
  Mpeg4AudioConfig Audio;  // used by kMpeg4Audio tracks only
  // Listed in the PMT only from its first unit on (a new PMT version then): a stream that
  // never comes is never announced, since players wait for every announced stream.
  bool Lazy = false;
};

class Writer {
 public:
  // Tracks are listed in the PMT in the order given.
  Writer(Sink& sink, std::vector<Track> tracks);

  // au: the NAL units of one access unit without start codes; times in 90 kHz ticks. An access
  // unit delimiter is put in front unless the first NAL unit is one. The unit is flagged as a
  // random access point when it holds an IDR slice or when the caller says it is one.
  support::Status WriteH264(size_t track, int64_t pts, int64_t dts,
                            std::span<const std::span<const uint8_t>> au,
                            bool randomAccess = false);
  // aus: raw AAC access units, each given an ADTS header from the track's configuration; all go
  // into one PES packet with one PTS (90 kHz ticks).
  support::Status WriteMpeg4Audio(size_t track, int64_t pts,
                                  std::span<const std::span<const uint8_t>> aus);

 private:
  struct TrackState {
    mpegts::Track Track;
    uint8_t Continuity = 0;
    bool Listed = false;  // in the PMT
  };

  support::Status writePes(TrackState& t, uint8_t streamId, int64_t pts, std::optional<int64_t> dts,
                           bool randomAccess, bool videoRandomAccess);
  void appendTables();
  void appendSection(uint16_t pid, uint8_t& continuity, std::span<const uint8_t> section);
  void appendPes(TrackState& t, std::optional<uint64_t> pcr, bool randomAccess);
  void appendPcrFill(TrackState& t, int64_t gap);
  uint8_t* newPacket();

  Sink& sink_;
  std::vector<TrackState> tracks_;
  std::optional<uint16_t> pcrPid_;
  uint8_t patContinuity_ = 0;
  uint8_t pmtContinuity_ = 0;
  uint8_t pmtVersion_ = 0;  // 5 bits, 2.4.4.9
  bool tablesSent_ = false;
  int pesSinceTables_ = 0;
  int pesSincePcr_ = 0;
  bool pcrSent_ = false;
  int64_t lastPcrTime_ = 0;     // DTS (or PTS) of the PES packet with the last PCR
  int64_t prevPcrPidTime_ = 0;  // of the last PES packet on the PCR PID
  // The PES packet being written, as pieces pointing at the header, the fixed prefixes and the
  // caller's units: the payload is copied once, straight into the transport packets.
  std::array<uint8_t, 19> pesHeader_{};
  std::vector<std::span<const uint8_t>> pieces_;
  size_t pesSize_ = 0;
  std::vector<std::array<uint8_t, 7>> adtsHeaders_;
  std::vector<uint8_t> out_;  // transport packets of one call
  size_t outUsed_ = 0;
};

}  // namespace mpegts
