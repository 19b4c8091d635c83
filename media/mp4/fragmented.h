// Fragmented ISO BMFF (ISO/IEC 14496-12 8.8) for live streaming: an initialisation segment and
// then media fragments, each optionally behind a producer reference time.
//
// - The initialisation segment is `ftyp` and a `moov` whose sample tables are empty and whose
//   `mvex` holds a `trex` per track (8.8.1, 8.8.3) with no defaults: every fragment says
//   everything about its samples.
// - A fragment is `moof` (`mfhd`, then per track `traf` with `tfhd`, `tfdt`, `trun`) and an
//   `mdat` with the samples, track after track in the order given. `tfhd` sets
//   default-base-is-moof (8.8.7.1), so `trun`'s data_offset counts from the start of `moof`.
//   `tfdt` is version 1: a decode time of 64 bits never wraps.
// - `trun` is version 1 (8.8.8.2): its composition offsets are signed, so a B-frame stream can
//   be given its offsets as they are. Sample flags (8.8.3.1) mark sync samples as depending on
//   no other sample and every other sample as a non-sync sample that depends on others.
// - `prft` (8.16.5, version 1) ties the NTP wall clock to a media time of a track; it goes
//   right before the `moof` it describes.
// The caller sends the bytes written here and then the samples' bytes itself, so a payload held
// once can be sent to many viewers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "media/mp4/track.h"
#include "support/error.h"

namespace mp4 {

// `ftyp` and `moov`; tracks with distinct ids.
support::Result<std::vector<uint8_t>> InitSegment(std::span<const Track> tracks);

struct FragmentSample {
  uint32_t Duration = 0;  // track timescale
  uint32_t Size = 0;
  int32_t CompositionOffset = 0;
  bool Sync = true;
};

struct TrackRun {
  uint32_t TrackId = 1;
  uint64_t BaseMediaDecodeTime = 0;  // of the first sample, track timescale
  std::span<const FragmentSample> Samples{};
};

// Appends `moof` and the header of its `mdat`; the samples' bytes, run after run, must follow.
// sequenceNumber counts fragments from 1 (8.8.5).
support::Status AppendFragmentHead(std::vector<uint8_t>& out, uint32_t sequenceNumber,
                                   std::span<const TrackRun> runs);

// What the NTP time of a `prft` stands for (flags of 8.16.5).
enum class ReferenceTime : uint32_t {
  kEncoderInput = 0,
  // The time the sample left the encoder; a recorder that takes it off the network has it as
  // it arrives, which is the nearest it knows.
  kEncoderOutput = 1,
  kFragmentFinalised = 2,
  kFragmentWritten = 4,
  kConsistent = 8,
  kCaptured = 24,
};

struct ProducerReference {
  uint32_t TrackId = 1;
  uint64_t NtpTimestamp = 0;  // 32.32 fixed point seconds since 1900-01-01 UTC
  uint64_t MediaTime = 0;     // track timescale, the decode timeline of the fragments
  ReferenceTime Meaning = ReferenceTime::kEncoderOutput;
};

void AppendProducerReference(std::vector<uint8_t>& out, const ProducerReference& p);

// The NTP timestamp (RFC 5905 6) of a wall-clock time.
uint64_t NtpTimestamp(std::chrono::system_clock::time_point t);

}  // namespace mp4
