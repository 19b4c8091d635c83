// The byte-stream format of ITU-T H.264 Annex B (and H.265 Annex B): NAL units behind start
// codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace h264 {

// The NAL units of a byte stream, without start codes and without the zero bytes in front of
// a start code (a four-byte start code, trailing_zero_8bits; B.1.2). Bytes before the first
// start code are not a NAL unit and are left out.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream);

// Access units of a byte stream that marks each one with an access unit delimiter, delimiters
// left out; a stream that does not begin with one gets its first access unit from its start.
// Access units with nothing but a delimiter are left out.
std::vector<std::vector<std::span<const uint8_t>>> SplitAccessUnits(
    std::span<const uint8_t> stream);
// The same access units as copies, for callers that keep them beyond the stream.
std::vector<std::vector<std::vector<uint8_t>>> CopyAccessUnits(std::span<const uint8_t> stream);

}  // namespace h264
