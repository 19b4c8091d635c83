// How long a transport stream plays: from the earliest video PTS near its start to the latest
// near its end, plus one frame (ISO/IEC 13818-1 2.4.3.7). Only the two ends are read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/error.h"

namespace mpegts {

// head: the stream's first bytes; tail: its last bytes, tailOffset being where they start in
// the stream. Nothing when no video PTS is found.
std::optional<double> StreamDuration(std::span<const uint8_t> head, std::span<const uint8_t> tail,
                                     uint64_t tailOffset);

// The same for a file, reading at most a few hundred KiB of it.
support::Result<std::optional<double>> FileDuration(const std::string& path);

}  // namespace mpegts
