// A progressive ISO BMFF file (ISO/IEC 14496-12) laid out from its sample list alone: `ftyp`,
// `moov` with full sample tables, then one `mdat` with every sample, so a player can start
// before the last byte arrives and a sender knows the whole file's size before it reads any
// payload.
//
// - Sample tables (8.6.1.2 stts, 8.6.1.3 ctts, 8.6.2 stss, 8.7.3 stsz, 8.7.4 stsc, 8.7.5
//   stco/co64). `ctts` is version 1 (signed) only when an offset is negative; `stss` is left
//   out when every sample is a sync sample, which says just that.
// - Samples go in chunks of about ChunkDuration of each track, and the chunks of all tracks
//   follow each other in presentation time order, so a reader of the file in order has every
//   track at hand at the same time.
// - Chunk offsets are 64-bit (`co64`) when any would not fit in 32 bits, and `mdat` takes its
//   64-bit size form when it would not; `mvhd`, `tkhd` and `mdhd` go to version 1 when a
//   duration does not fit.
// - Each track has an edit list (8.6.6): an empty edit for a track that starts later than the
//   movie, then the part of its media shown. A video track that must begin decoding at a key
//   frame before the first picture shown is cut this way, and players do not show the lead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/mp4/track.h"
#include "support/error.h"

namespace mp4 {

struct Sample {
  uint32_t Size = 0;
  uint32_t Duration = 0;          // track timescale; the decoding time of the next sample
  int32_t CompositionOffset = 0;  // composition time minus decoding time
  bool Sync = true;
};

// One entry of an edit list (8.6.6.1); times in the track's timescale.
struct Edit {
  uint64_t Duration = 0;
  int64_t MediaTime = -1;  // where in the media this part starts; -1: an empty edit
};

struct ProgressiveTrack {
  Track Config;
  std::vector<Sample> Samples{};  // in decoding order
  // Shown from composition time MediaStart (track timescale, from the first sample's decoding
  // time at 0) for MediaDuration (default: to the end of the samples), after Delay (track
  // timescale) of nothing.
  int64_t MediaStart = 0;
  std::optional<uint64_t> MediaDuration{};
  uint64_t Delay = 0;
  // When given, the edit list as it is, in place of the three above: a track with holes shows
  // its runs each in its place.
  std::vector<Edit> Edits{};
};

struct ProgressiveOptions {
  uint32_t MovieTimescale = 0;  // 0: the first track's timescale
  std::chrono::milliseconds ChunkDuration{500};
};

// A run of consecutive samples of one track, stored together.
struct Chunk {
  uint32_t Track = 0;        // index in the tracks given
  uint32_t FirstSample = 0;  // index in the track's samples
  uint32_t SampleCount = 0;
  uint64_t Offset = 0;  // in the file
  uint64_t Size = 0;
};

class ProgressiveFile {
 public:
  static support::Result<ProgressiveFile> Make(std::vector<ProgressiveTrack> tracks,
                                               const ProgressiveOptions& options = {});

  // The first bytes of the file: `ftyp`, `moov` and the header of `mdat`.
  std::span<const uint8_t> Head() const { return head_; }
  uint64_t Size() const { return size_; }
  // In file order; a chunk's bytes are its samples' bytes one after the other, and the first
  // chunk starts right after Head().
  std::span<const Chunk> Chunks() const { return chunks_; }
  const std::vector<ProgressiveTrack>& Tracks() const { return tracks_; }
  // Frees the sample lists once the layout is made (the `moov` holds them): Tracks() then keep
  // their configurations only.
  void ReleaseSamples() {
    for (auto& t : tracks_) std::vector<Sample>().swap(t.Samples);
  }

 private:
  std::vector<ProgressiveTrack> tracks_;
  std::vector<Chunk> chunks_;
  std::vector<uint8_t> head_;
  uint64_t size_ = 0;
};

}  // namespace mp4
