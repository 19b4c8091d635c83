// Depacketisers for the format descriptions: the SDP parameters become media/rtp settings.
// Kept apart from format.cc so that the SDP parser builds without media/rtp.
#include "media/rtp/factory.h"
#include "media/rtsp/format.h"

namespace rtsp {
namespace {

// The conversion from SDP field to rtp setting happens in the callers; creation errors come back
// to them unchanged.
DepacketizerResult create(const rtp::DepacketizerConfig& config) {
  return rtp::CreateDepacketizer(config);
}

// Yields a config whose other settings keep their defaults, so a caller needs to write only the
// sub-struct that matches k.
rtp::DepacketizerConfig kind(rtp::CodecKind k) {
  rtp::DepacketizerConfig c;
  c.Kind = k;
  return c;
}

}  // namespace

DepacketizerResult FormatH264::CreateDepacketizer() const {
  auto c = kind(rtp::CodecKind::kH264);
  c.H264.PacketizationMode = PacketizationMode;
  return create(c);
}

DepacketizerResult FormatH265::CreateDepacketizer() const {
  auto c = kind(rtp::CodecKind::kH265);
  c.H265.MaxDONDiff = MaxDONDiff;
  // The sets go in as VPS, SPS, PPS. A missing one is skipped, so no zero-length entry reaches the
  // depacketiser.
  for (const auto* set : {&VPS, &SPS, &PPS}) {
    if (!set->empty()) c.H265.ParameterSets.push_back(*set);
  }
  return create(c);
}

DepacketizerResult FormatVP8::CreateDepacketizer() const {
  return create(kind(rtp::CodecKind::kVP8));
}
DepacketizerResult FormatVP9::CreateDepacketizer() const {
  return create(kind(rtp::CodecKind::kVP9));
}
DepacketizerResult FormatAV1::CreateDepacketizer() const {
  return create(kind(rtp::CodecKind::kAV1));
}
DepacketizerResult FormatMJPEG::CreateDepacketizer() const {
  return create(kind(rtp::CodecKind::kMJPEG));
}

DepacketizerResult FormatMPEG4Audio::CreateDepacketizer() const {
  auto c = kind(rtp::CodecKind::kMPEG4Audio);
  c.MPEG4Audio.LATM = LATM;
  if (LATM) {
    // Config is handed over for LATM only. For mpeg4-generic it stays in the format description
    // and just the field widths are passed.
    c.MPEG4Audio.StreamMuxConfig = Config;
    c.MPEG4Audio.CPresent = CPresent;
  } else if (Params.contains("sizelength")) {
    // Without sizelength the AAC-hbr widths (RFC 3640 section 3.3.6) stay in force.
    c.MPEG4Audio.SizeLength = SizeLength;
    // Once sizelength is present the three widths are taken together, so an absent indexlength is
    // passed as its default 0.
    c.MPEG4Audio.IndexLength = IndexLength;
    c.MPEG4Audio.IndexDeltaLength = IndexDeltaLength;
  }
  return create(c);
}

DepacketizerResult FormatG711::CreateDepacketizer() const {
  auto c = kind(rtp::CodecKind::kG711);
  // The description counts channels unsigned and the config signed, hence the cast.
  c.G711.ChannelCount = static_cast<int>(ChannelCount);
  return create(c);
}

DepacketizerResult FormatLPCM::CreateDepacketizer() const {
  auto c = kind(rtp::CodecKind::kLPCM);
  // SampleRate is not passed on; sample size and channel count are.
  c.LPCM.BitDepth = BitDepth;
  c.LPCM.ChannelCount = static_cast<int>(ChannelCount);
  return create(c);
}

}  // namespace rtsp
