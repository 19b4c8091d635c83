// Makes the depacketiser of a codec kind from that codec's settings.
#pragma once

#include <memory>

#include "media/rtp/depacketizer.h"
#include "media/rtp/depacketizer_h264.h"
#include "media/rtp/depacketizer_h265.h"
#include "media/rtp/depacketizer_lpcm.h"
#include "media/rtp/depacketizer_mpeg4audio.h"

namespace rtp {

// The codec kinds that have a depacketiser. Opus has none: its payload is the packet.
enum class CodecKind { kH264, kH265, kVP8, kVP9, kAV1, kMJPEG, kMPEG4Audio, kG711, kLPCM };

struct G711Config {
  int ChannelCount = 1;
};

// The settings of the kind in Kind are read; the others are ignored.
struct DepacketizerConfig {
  CodecKind Kind = CodecKind::kH264;
  H264Config H264 = {};
  H265Config H265 = {};
  MPEG4AudioConfig MPEG4Audio = {};
  G711Config G711 = {};
  LPCMConfig LPCM = {};
};

[[nodiscard]] support::Result<std::unique_ptr<Depacketizer>> CreateDepacketizer(
    const DepacketizerConfig& config);

}  // namespace rtp
