// One segment file's H.265 access units as an HLS fMP4 variant (RFC 8216 3.3): an init section
// (`ftyp`, `moov` with an `hvc1` sample entry and its `hvcC`) for EXT-X-MAP, and a media
// segment of one `moof` and `mdat` holding every picture. Apple's HLS authoring rules ask for
// fragmented MP4 with HEVC.
//
// - Decoding times come from media/h265's extractor (B-frames: picture order counts bounded by
//   the SPS); a picture it refuses is left out. Composition offsets are PTS - DTS. Every time
//   is 16 s later than stored, the same for every segment, so that no decoding time lies
//   before 0 and a variant's timeline runs on from segment to segment.
// - The segment starts at its first IRAP picture, whose VPS, SPS and PPS fill `hvcC`; pictures
//   before it cannot be decoded and are left out. Parameter sets equal to those are taken out
//   of the samples (`hvc1`: they live in the sample entry); others stay in band.
// - Samples are NAL units behind 4-byte lengths; IRAP pictures are sync samples.
// - The last picture lasts as long as the one before it (40 ms for a lone picture).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/h265/dts_extractor.h"
#include "media/mp4/fragmented.h"
#include "media/mp4/track.h"
#include "support/error.h"

namespace reader::processor {

// What the playlists need of a variant's segment, measured as it is written.
struct HevcSegmentSummary {
  uint64_t Frames = 0;
  uint64_t Bytes = 0;  // of the media segment
  int64_t FirstDts = 0, LastDts = 0;
  int64_t MinPts = 0, MaxPts = 0;
  uint64_t PeakSecondBytes = 0;  // the most sample bytes of one second of decoding time
  std::string Codecs;            // "hvc1.1.6.L93.B0"
  uint16_t Width = 0, Height = 0;
};

class HevcFmp4Muxer {
 public:
  // sequence: the media segment's fragment number (mfhd), from 1, rising across a variant.
  explicit HevcFmp4Muxer(uint32_t sequence = 1) : sequence_(sequence) {}

  // One access unit, NAL units without start codes; pts in 90 kHz ticks. Refused pictures are
  // an error and left out; the muxer goes on.
  support::Status Write(int64_t pts, std::span<const std::span<const uint8_t>> au);

  // The media segment is MediaHead then MediaData, kept apart so that the pictures' bytes are
  // written where they were gathered, not copied once more.
  struct Output {
    std::vector<uint8_t> Init;
    std::vector<uint8_t> MediaHead;  // moof and the mdat header
    std::vector<uint8_t> MediaData;  // the samples
    HevcSegmentSummary Summary;
  };
  // The init section and the media segment; nullopt when no picture was taken.
  support::Result<std::optional<Output>> Finish();

 private:
  struct Sample {
    int64_t Pts = 0, Dts = 0;
    size_t Offset = 0, Size = 0;  // in data_
    bool Sync = false;
  };

  bool sameAsInit(std::span<const uint8_t> nalu, uint8_t type) const;

  uint32_t sequence_;
  h265::DtsExtractor dts_;
  std::optional<mp4::HevcConfig> config_;
  std::vector<Sample> samples_;
  std::vector<uint8_t> data_;  // the mdat payload
};

}  // namespace reader::processor
