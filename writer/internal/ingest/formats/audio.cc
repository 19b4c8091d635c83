/*
 * Opens a session's audio and turns its RTP packets into timed 16-bit samples. OpenAudio looks up
 * the format for a label through take, describes it to the decoder through streamInfo and returns
 * an AudioInput. ProcessAudio then works on that AudioInput packet by packet: it times the packet,
 * cuts it into units where there is a depacketiser, decodes them into one vector and rescales the
 * time. The depacketiser and decoder live in the AudioInput between packets, so a stream's packets
 * need the same one.
 */
#include "writer/internal/ingest/formats/audio.h"

#include "writer/internal/ingest/formats/formats.h"

namespace writer::ingest::formats {
namespace {

template <typename F>
support::Status take(support::Result<Found<F>> found, AudioInput& in) {
  if (!found) return support::Fail(found.error());
  in.Media = found->Media;
  in.Format = found->Format;
  // Tested at compile time on F, so take needs the concrete format class; a type without
  // CreateDepacketizer leaves Depacketizer null, which ProcessAudio reads as one unit per payload.
  if constexpr (requires { found->Format->CreateDepacketizer(); }) {
    auto dec = found->Format->CreateDepacketizer();
    if (!dec) return support::Fail(dec.error());
    in.Depacketizer = std::move(*dec);
  }
  return {};
}

// Kind decides which class f is cast to, so the two must agree. The rate starts as the RTP clock
// rate and stays so for AAC; the other accepted kinds replace it.
support::Result<decode::AudioStreamInfo> streamInfo(const ::rtsp::Format& f) {
  using decode::AudioCodec;
  decode::AudioStreamInfo info;
  info.SampleRate = static_cast<int>(f.ClockRate);
  switch (f.Kind) {
    case ::rtsp::CodecKind::G711: {
      const auto& g = static_cast<const ::rtsp::FormatG711&>(f);
      info.Codec = g.MULaw ? AudioCodec::kPCMU : AudioCodec::kPCMA;
      info.SampleRate = static_cast<int>(g.SampleRate);
      info.Channels = static_cast<int>(g.ChannelCount);
      return info;
    }
    case ::rtsp::CodecKind::LPCM: {
      const auto& l = static_cast<const ::rtsp::FormatLPCM&>(f);
      if (l.BitDepth == 8) {
        info.Codec = AudioCodec::kL8;
      } else if (l.BitDepth == 16) {
        info.Codec = AudioCodec::kL16;
      } else if (l.BitDepth == 24) {
        info.Codec = AudioCodec::kL24;
      } else {
        return support::Fail("LPCM of " + std::to_string(l.BitDepth) + " bits is not recorded");
      }
      info.SampleRate = static_cast<int>(l.SampleRate);
      info.Channels = static_cast<int>(l.ChannelCount);
      return info;
    }
    case ::rtsp::CodecKind::MPEG4Audio: {
      const auto& a = static_cast<const ::rtsp::FormatMPEG4Audio&>(f);
      // MP4A-LATM carries a StreamMuxConfig, which the decoder does not take as its setup.
      if (a.LATM) return support::Fail("MP4A-LATM audio is not recorded");
      info.Codec = AudioCodec::kAAC;
      info.Channels = static_cast<int>(a.ChannelCount);
      info.Config = a.Config;
      return info;
    }
    case ::rtsp::CodecKind::Opus: {
      const auto& o = static_cast<const ::rtsp::FormatOpus&>(f);
      info.Codec = AudioCodec::kOpus;
      info.SampleRate = 48000;  // RFC 7587 section 4.1: the RTP clock is always 48 kHz
      info.Channels = static_cast<int>(o.ChannelCount);
      return info;
    }
    default:
      return support::Fail("format is not audio");
  }
}

// a * b / c rounded toward minus infinity.
int64_t scaleDown(int64_t a, int64_t b, int64_t c) {
  // Division truncates toward zero, so a negative product is negated, rounded up and negated back:
  // a = -1, b = 8000, c = 48000 gives -(55999 / 48000) = -1, not 0. The product must fit in
  // int64_t.
  int64_t p = a * b;
  return p >= 0 ? p / c : -((-p + c - 1) / c);
}

}  // namespace

support::Result<AudioInput> OpenAudio(std::string_view label, const ::rtsp::Description& desc) {
  AudioInput in;
  support::Status st;
  if (label == "G711") {
    st = take(FindG711Format(desc), in);
  } else if (label == "AAC") {
    st = take(FindAACFormat(desc), in);
  } else if (label == "LPCM") {
    st = take(FindLPCMFormat(desc), in);
  } else if (label == "OPUS") {
    st = take(FindOPUSFormat(desc), in);
  } else {
    st = support::Fail("no audio format");
  }
  if (!st) return support::Fail(st.error());
  auto info = streamInfo(*in.Format);
  if (!info) return support::Fail(info.error());
  auto dec = decode::AudioDecoder::Make(*info);
  if (!dec) return support::Fail(dec.error());
  in.Decoder = std::move(*dec);
  return in;
}

support::Result<Timed<std::vector<int16_t>>> ProcessAudio(PacketTimer& c, AudioInput& in,
                                                          const ::rtsp::RTPPacket& pkt) {
  auto pts = c.PacketPTS(*in.Media, pkt);
  if (!pts) return support::Fail(ErrWaitingForTimestamp());
  Timed<std::vector<int16_t>> out{0, std::vector<int16_t>{}};
  std::optional<int64_t> offset;
  auto decodeUnit = [&](std::span<const uint8_t> unit) -> support::Status {
    auto h = in.Decoder->Decode(unit, *out.Value);
    if (!h) return support::Fail(h.error());
    // Later units leave the offset alone, because Pts is the time of the packet's first sample.
    if (!offset) offset = *h;
    return {};
  };
  if (in.Depacketizer) {
    auto units = in.Depacketizer->Decode(pkt);
    if (!units) {
      return support::Fail(support::Wrap("decoding RTP packet error", units.error()));
    }
    if (!units->HasUnit()) {
      return support::Fail(support::Wrap("decoding RTP packet error", rtp::ErrorOf(units->Why())));
    }
    for (const auto& u : units->Value()) ORV_RETURN_IF_ERROR(decodeUnit(u));
  } else {
    ORV_RETURN_IF_ERROR(decodeUnit(pkt.Payload));
  }
  const uint32_t rate = in.Format->ClockRate > 0 ? in.Format->ClockRate : 8000;
  // The time is scaled from RTP clock ticks, but the offset is added as it is, already in recorded
  // ticks: at a 48000 clock and 8000 recorded, a pts of 960 becomes 160 before the offset.
  out.Pts = scaleDown(*pts, decode::kRecordedRate, rate) + offset.value_or(0);
  return out;
}

}  // namespace writer::ingest::formats
