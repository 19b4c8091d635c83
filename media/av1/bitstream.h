// Temporal units as lists of OBUs, and the low-overhead bitstream format (AV1 Bitstream and
// Decoding Process 5.2), in which every OBU carries obu_size. OBUs taken from RTP normally come
// without obu_size (AV1 RTP payload format), which decoders of that format need.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"

namespace av1 {

// One OBU split into its parts; the views point into the OBU's bytes.
struct Obu {
  std::span<const uint8_t> Header;   // one or two bytes, as they came
  std::span<const uint8_t> Payload;  // without the header and without obu_size
  uint8_t Type = 0;
};

// Splits one OBU given as exactly its own bytes. An obu_size, when present, must account for
// exactly the bytes after it.
[[nodiscard]] support::Result<Obu> ParseObu(std::span<const uint8_t> obu);

// A temporal unit is a random-access point when its first OBU is a sequence header. An empty
// unit or an unreadable first header is not one.
bool IsRandomAccess(std::span<const std::vector<uint8_t>> tu);

// Bytes of tu in the low-overhead format, with every OBU checked as ParseObu does.
[[nodiscard]] support::Result<size_t> LowOverheadSize(std::span<const std::vector<uint8_t>> tu);

// Replaces out with tu in the low-overhead format: OBUs in order, each with obu_has_size_field
// set and the shortest obu_size. out is resized to exactly the needed bytes, keeping its
// capacity, so a reused buffer stops allocating once it is large enough. On error out is empty.
[[nodiscard]] support::Status WriteLowOverhead(std::span<const std::vector<uint8_t>> tu,
                                               std::vector<uint8_t>& out);

// Splits a low-overhead bitstream into its OBUs, each view holding header, obu_size and payload.
// An OBU without obu_size can only be the last of a stream, so it is refused.
[[nodiscard]] support::Result<std::vector<std::span<const uint8_t>>> SplitLowOverhead(
    std::span<const uint8_t> stream);

}  // namespace av1
