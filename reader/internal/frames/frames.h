// The frame index of a published transport stream: where each video and audio frame's bytes lie
// in the `.ts`, with its times and size as an MP4 sample, so that an export can lay out its whole
// file (and know its length) before reading any payload.
//
// It is built by reading the stream (ISO/IEC 13818-1): the PAT and PMT name the H.264 (stream
// type 0x1B) and ADTS AAC (0x0F) PIDs; each PES packet of the video PID is one access unit, whose
// PTS and DTS its header carries and whose NAL units (H.264 Annex B) become the MP4 sample, each
// behind a 4-byte length, access unit delimiters left out; each ADTS frame (ISO/IEC 14496-3
// 1.A.2) of the audio PID is one AAC sample without its header. A frame's bytes are the run of
// transport packets from the one that starts its PES packet to the last one that carries it.
//
// Kept beside the stream as "<stem>.frames": varint fields, about ten bytes a frame, and the
// stream's size, so an index that no longer matches its stream is noticed and built again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"

namespace reader::frames {

struct VideoFrame {
  uint64_t Offset = 0;  // of the first transport packet
  uint32_t Span = 0;    // bytes of transport packets up to and including the last one
  uint32_t Size = 0;    // as an MP4 sample
  int64_t Pts = 0;      // 90 kHz, unwrapped from the stream's first PTS
  int64_t Dts = 0;
  bool Key = false;  // a random-access point
};

struct AudioFrame {
  uint64_t Offset = 0;  // of the PES packet that carries it
  uint32_t Span = 0;
  uint32_t Size = 0;  // raw AAC bytes
  uint8_t Index = 0;  // which ADTS frame of the PES packet
  int64_t Pts = 0;    // 90 kHz
};

struct Index {
  uint64_t StreamSize = 0;   // of the .ts it describes
  std::vector<uint8_t> Sps;  // from the first key frame
  std::vector<uint8_t> Pps;
  std::vector<uint8_t> AudioSpecificConfig;  // empty without audio
  std::vector<VideoFrame> Video;             // decoding order
  std::vector<AudioFrame> Audio;
};

// Reads a whole transport stream.
support::Result<Index> Build(std::span<const uint8_t> ts);

// Builds the same index from a stream handed in runs of whole transport packets as it is
// written, so that the stream need not be read back.
class StreamIndexer {
 public:
  StreamIndexer();
  ~StreamIndexer();
  StreamIndexer(const StreamIndexer&) = delete;
  StreamIndexer& operator=(const StreamIndexer&) = delete;

  void Add(std::span<const uint8_t> packets);
  // What Build gives for all the bytes added.
  support::Result<Index> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::vector<uint8_t> Encode(const Index& index);
support::Result<Index> Decode(std::span<const uint8_t> data);

// "<dir>/<stem>.frames" for "<stem>.ts".
std::string IndexPath(const std::string& tsPath);

// Builds the index of tsPath and keeps it beside it (through a temporary name; no sync: a torn
// index is noticed and built again).
support::Status WriteFor(const std::string& tsPath);
// The same with the index already built.
support::Status Write(const std::string& tsPath, const Index& index);
// Removes the kept index of tsPath, for whoever deletes the stream (an index without its stream
// left behind otherwise is only dropped by the next Backfill).
void Forget(const std::string& tsPath);

// The kept index of tsPath when it matches the stream, else one built from the stream (and kept
// from then on).
support::Result<Index> Load(const std::string& tsPath);

// Indexes every .ts of <dataDir>/<camera>/<resolution>/ that has none (streams published before
// indexes were kept), so that no export has to read a whole stream first, and removes indexes
// whose stream is gone; ends early once stopped says so. (No stop_token here: the fuzz build's
// libc++ has none.)
void Backfill(const std::string& dataDir, const std::function<bool()>& stopped);

// The MP4 sample of a frame from the transport packets of its span (read from Offset).
support::Status VideoSample(std::span<const uint8_t> span, const VideoFrame& f,
                            std::vector<uint8_t>& out);
support::Status AudioSample(std::span<const uint8_t> span, const AudioFrame& f,
                            std::vector<uint8_t>& out);

}  // namespace reader::frames
