// AV1 open bitstream units: the OBU header (AV1 Bitstream and Decoding Process 5.3.2, 5.3.3)
// and the leb128() size coding (4.10.5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/error.h"

namespace av1 {

// obu_type values of AV1 6.2.2, Table "OBU types".
enum class ObuType : uint8_t {
  kSequenceHeader = 1,
  kTemporalDelimiter = 2,
  kFrameHeader = 3,
  kTileGroup = 4,
  kMetadata = 5,
  kFrame = 6,
  kRedundantFrameHeader = 7,
  kTileList = 8,
  kPadding = 15,
};

struct ObuHeader {
  uint8_t Type = 0;  // obu_type, 0..15; reserved values are kept as they come
  bool ExtensionFlag = false;
  bool HasSizeField = false;
  uint8_t TemporalID = 0;  // from the extension header, 0 without one
  uint8_t SpatialID = 0;
  size_t Size = 0;  // bytes of the header: 1, or 2 with the extension
};

// Reads the header at the start of obu. obu_reserved_1bit is ignored, as 6.2.2 asks of decoders.
[[nodiscard]] support::Result<ObuHeader> ParseObuHeader(std::span<const uint8_t> obu);

inline constexpr size_t kMaxLeb128Bytes = 8;
// leb128() values above this are not conforming (4.10.5).
inline constexpr uint64_t kMaxLeb128Value = (uint64_t{1} << 32) - 1;

struct Leb128 {
  uint64_t Value = 0;
  size_t Length = 0;  // bytes read
};

// Reads one leb128() from the start of data.
[[nodiscard]] support::Result<Leb128> ReadLeb128(std::span<const uint8_t> data);
// Bytes of the shortest coding of value.
size_t Leb128Size(uint64_t value);
// Writes the shortest coding of value into out, which holds at least Leb128Size(value) bytes;
// returns the bytes written.
size_t WriteLeb128(uint64_t value, std::span<uint8_t> out);

}  // namespace av1
