/*
 * Picks the concrete depacketiser for the configured codec kind and returns it behind the common
 * Depacketizer interface. Each case calls the Create of one class, and upcast turns its result
 * into the common type, passing a failure on with its error.
 */
#include "media/rtp/factory.h"

#include "media/rtp/depacketizer_av1.h"
#include "media/rtp/depacketizer_mjpeg.h"
#include "media/rtp/depacketizer_vp8.h"
#include "media/rtp/depacketizer_vp9.h"

namespace rtp {
namespace {

// T must derive from Depacketizer. The result is taken by value so that ownership can be moved out
// of it.
template <typename T>
support::Result<std::unique_ptr<Depacketizer>> upcast(support::Result<std::unique_ptr<T>> d) {
  if (!d) return support::Fail(d.error());
  return std::unique_ptr<Depacketizer>(std::move(*d));
}

}  // namespace

support::Result<std::unique_ptr<Depacketizer>> CreateDepacketizer(
    const DepacketizerConfig& config) {
  // There is no default label, so compilers that check enum switches can report a kind without a
  // case.
  switch (config.Kind) {
    case CodecKind::kH264:
      return upcast(H264Depacketizer::Create(config.H264));
    case CodecKind::kH265:
      return upcast(H265Depacketizer::Create(config.H265));
    case CodecKind::kVP8:
      return upcast(VP8Depacketizer::Create());
    case CodecKind::kVP9:
      return upcast(VP9Depacketizer::Create());
    case CodecKind::kAV1:
      return upcast(AV1Depacketizer::Create());
    case CodecKind::kMJPEG:
      return upcast(MJPEGDepacketizer::Create());
    case CodecKind::kMPEG4Audio:
      return upcast(MPEG4AudioDepacketizer::Create(config.MPEG4Audio));
    case CodecKind::kG711:
      // G.711 samples are single companded octets (RFC 3551 section 4.5.14).
      return upcast(
          LPCMDepacketizer::Create({.BitDepth = 8, .ChannelCount = config.G711.ChannelCount}));
    case CodecKind::kLPCM:
      return upcast(LPCMDepacketizer::Create(config.LPCM));
  }
  // Reached only when Kind holds a value that is none of the enumerators.
  return support::Fail("unknown codec kind");
}

}  // namespace rtp
