// Audio of the recordings to AAC: one record's 16-bit little-endian mono PCM at 8000 Hz in,
// AAC frames with ADTS headers out, one per whole 1024 samples. Each call encodes its input as
// a stream of its own: an unfinished frame at the end is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"

namespace reader::processor {

constexpr int kAacSampleRate = 8000;
constexpr int kAacChannels = 1;

support::Result<std::vector<uint8_t>> ConvertLPCMToAAC(std::span<const uint8_t> pcmSamples);

}  // namespace reader::processor
