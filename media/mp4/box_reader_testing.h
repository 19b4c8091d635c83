// Test-only reader of ISO BMFF boxes: the tree of boxes in a buffer, with the fields of the
// few that tests look into read through a big-endian cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/mp4/track.h"

namespace mp4::test {

struct Box {
  std::string Type;
  uint64_t Offset = 0;            // in the buffer read
  uint64_t Size = 0;              // as the header says; the buffer may end before
  std::span<const uint8_t> Body;  // what the buffer holds of it after the header
  std::vector<Box> Children;

  // The first descendant along a path of types such as "moov/trak/mdia/mdhd".
  const Box* Find(std::string_view path) const;
  std::vector<const Box*> FindAll(std::string_view path) const;
};

// The boxes of data; containers (moov, trak, stsd, avc1, ...) are read into. A box that claims
// more than the buffer holds is kept with what there is, so a file's head reads without its
// payload. An empty result with error set when the data is not boxes.
struct Tree {
  Box Root;  // type "", children are the top-level boxes
  std::string Error;
};
Tree ReadBoxes(std::span<const uint8_t> data);

// A big-endian cursor over a box body; reads past the end give 0 and set Overrun.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}
  uint64_t Read(int bytes);
  uint8_t U8() { return static_cast<uint8_t>(Read(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Read(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Read(4)); }
  uint64_t U64() { return Read(8); }
  // version and flags of a full box
  std::pair<uint8_t, uint32_t> Full() {
    uint32_t v = U32();
    return {static_cast<uint8_t>(v >> 24), v & 0xFFFFFF};
  }
  void Skip(size_t n) { pos_ += n; }
  std::span<const uint8_t> Bytes(size_t n);
  bool Overrun() const { return pos_ > data_.size(); }
  size_t Left() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The tables of a `stbl`, expanded per sample and per chunk.
struct SampleTables {
  std::vector<uint32_t> Durations;
  std::vector<int32_t> CompositionOffsets;  // empty without ctts
  std::vector<uint32_t> SyncSamples;        // 1-based; empty without stss
  std::vector<uint32_t> Sizes;
  std::vector<uint32_t> SamplesPerChunk;
  std::vector<uint64_t> ChunkOffsets;
  bool Co64 = false;
};
SampleTables ReadSampleTables(const Box& stbl);

struct EditEntry {
  uint64_t Duration;
  int64_t MediaTime;
};
std::vector<EditEntry> ReadEdits(const Box& trak);

std::vector<uint8_t> FromHex(std::string_view hex);

// Tracks for tests: H.264 Main 320x240 as 1 (90 kHz), AAC LC 48 kHz mono as 2.
Track VideoTrack();
Track AudioTrack();

}  // namespace mp4::test
