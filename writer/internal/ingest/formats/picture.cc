/*
 * Takes one RTP packet of a video stream to a timed RGBA picture. Each public operation runs the
 * packet through depacketize, which times it and collects units, and decodes only when a unit is
 * complete; until then it returns an empty Timed without error. H.265 and AV1 also hold units back
 * from the decoder until a random-access point, judged by a flag that the caller passes and that
 * is not changed here. The results of the H.265, VP8, VP9 and AV1 decoders go through picture,
 * which reduces them to this module's own errors.
 */
#include "writer/internal/ingest/formats/picture.h"

#include <span>

#include "media/av1/bitstream.h"

namespace writer::ingest::formats {
namespace {

// H.265 nal_unit_type values of a random-access picture (ITU-T H.265 Table 7-1).
constexpr uint8_t kIDRWithRADL = 19;
constexpr uint8_t kIDRNoLeading = 20;
constexpr uint8_t kCRA = 21;

// A timed packet's unit, or nothing when the depacketiser needs more or dropped a fragment.
struct Depacketized {
  // Stays 0 when Unit is absent, so test Unit before using the time.
  int64_t Pts = 0;
  std::optional<AccessUnit> Unit;
};

// The time is asked for first, so a packet that cannot be timed never reaches the depacketiser. A
// completed unit gets the time of the packet that completed it, not of the packet that began it.
support::Result<Depacketized> depacketize(PacketTimer& c, const ::rtsp::Media& media,
                                          rtp::Depacketizer& dec, const ::rtsp::RTPPacket& pkt) {
  auto pts = c.PacketPTS(media, pkt);
  if (!pts) return support::Fail(ErrWaitingForTimestamp());
  auto unit = dec.Decode(pkt);
  if (!unit) return support::Fail(support::Wrap("decoding RTP packet error", unit.error()));
  if (!unit->HasUnit()) return Depacketized{};
  return Depacketized{*pts, std::move(*unit).Value()};
}

// What the decoder made of a unit, in the operations' terms.
support::Result<Timed<Picture>> picture(int64_t pts,
                                        const support::Result<std::optional<Picture>>& decoded) {
  if (!decoded) return support::Fail(ErrConvertRGBA());
  // For VP8 and VP9 this also covers a frame that FFmpeg refuses, since FFmpegDecoder::Send
  // reports that as no picture rather than as an error.
  if (!decoded->has_value()) return support::Fail(ErrFrameNotFound());
  return Timed<Picture>{pts, **decoded};
}

bool hasRandomAccess(const AccessUnit& au) {
  for (const auto& nalu : au) {
    // An empty NAL unit has no header byte to read.
    if (nalu.empty()) continue;
    // The type is the six bits below the top bit of the first header byte: 0x26 >> 1 = 19, an IDR
    // picture.
    uint8_t type = (nalu[0] >> 1) & 0x3f;
    if (type == kIDRWithRADL || type == kIDRNoLeading || type == kCRA) return true;
  }
  return false;
}

// VP8, VP9 and Motion JPEG units hold their frame as the one element.
std::span<const uint8_t> frameOf(const AccessUnit& unit) {
  // An empty span makes the decoders report the failure: the JPEG decoder returns an error, while
  // the VP decoder gives no picture. Otherwise the span points into unit, which must outlive the
  // decoding.
  if (unit.empty()) return {};
  return unit.front();
}

// VP8 and VP9 share these steps because the codec was already chosen when dec was constructed; the
// depacketiser must be for the same codec.
support::Result<Timed<Picture>> processVP(PacketTimer& c, const ::rtsp::Media& media,
                                          rtp::Depacketizer& depacketizer, decode::VPDecoder& dec,
                                          const ::rtsp::RTPPacket& pkt) {
  auto got = depacketize(c, media, depacketizer, pkt);
  if (!got) return support::Fail(got.error());
  if (!got->Unit) return Timed<Picture>{};
  return picture(got->Pts, dec.Decode(frameOf(*got->Unit)));
}

}  // namespace

const support::Error& ErrWaitingForRandomAccess() {
  static const support::Error e("waiting for a random access unit\n");
  return e;
}

const support::Error& ErrConvertRGBA() {
  static const support::Error e("convert into RGBA frames error\n");
  return e;
}

const support::Error& ErrFrameNotFound() {
  static const support::Error e("frame not found\n");
  return e;
}

support::Result<Timed<Picture>> ProcessH265RGBA(PacketTimer& c, const ::rtsp::Media& h265Media,
                                                rtp::Depacketizer& h265RTPDec,
                                                decode::H265Decoder& h265Dec,
                                                const ::rtsp::RTPPacket& pkt,
                                                bool firstRandomAccess) {
  auto got = depacketize(c, h265Media, h265RTPDec, pkt);
  if (!got) return support::Fail(got.error());
  if (!got->Unit) return Timed<Picture>{};
  // The check comes after depacketising, so the depacketiser keeps its place in the stream while
  // units are skipped. The caller cannot tell a skipped unit from an incomplete one, as both give
  // an empty Timed.
  if (!firstRandomAccess && !hasRandomAccess(*got->Unit)) return Timed<Picture>{};
  return picture(got->Pts, h265Dec.Decode(*got->Unit));
}

support::Result<Timed<Picture>> ProcessMJPEGRGBA(PacketTimer& c, const ::rtsp::Media& mjpegMedia,
                                                 rtp::Depacketizer& mjpegRTPDec,
                                                 decode::JPEGDecoder& jpegDec,
                                                 const ::rtsp::RTPPacket& pkt) {
  auto got = depacketize(c, mjpegMedia, mjpegRTPDec, pkt);
  if (!got) return support::Fail(got.error());
  if (!got->Unit) return Timed<Picture>{};
  auto image = jpegDec.Decode(frameOf(*got->Unit));
  // JPEGDecoder returns a picture or an error and has no "no picture yet" outcome, so picture is
  // not used and ErrFrameNotFound cannot occur here.
  if (!image) return support::Fail(ErrConvertRGBA());
  return Timed<Picture>{got->Pts, *image};
}

support::Result<Timed<Picture>> ProcessVP8RGBA(PacketTimer& c, const ::rtsp::Media& vp8Media,
                                               rtp::Depacketizer& vp8RTPDec,
                                               decode::VPDecoder& vp8Dec,
                                               const ::rtsp::RTPPacket& pkt) {
  return processVP(c, vp8Media, vp8RTPDec, vp8Dec, pkt);
}

support::Result<Timed<Picture>> ProcessVP9RGBA(PacketTimer& c, const ::rtsp::Media& vp9Media,
                                               rtp::Depacketizer& vp9RTPDec,
                                               decode::VPDecoder& vp9Dec,
                                               const ::rtsp::RTPPacket& pkt) {
  return processVP(c, vp9Media, vp9RTPDec, vp9Dec, pkt);
}

support::Result<Timed<Picture>> ProcessAV1(PacketTimer& c, const ::rtsp::Media& av1Media,
                                           rtp::Depacketizer& av1RTPDec,
                                           const ::rtsp::RTPPacket& pkt, decode::AV1Decoder& av1Dec,
                                           bool firstRandomReceived) {
  auto got = depacketize(c, av1Media, av1RTPDec, pkt);
  if (!got) return support::Fail(got.error());
  if (!got->Unit) return Timed<Picture>{};
  // Unlike the H.265 skip, this tells the caller that a whole unit arrived and was dropped. Once
  // the caller passes true, units are no longer checked.
  if (!firstRandomReceived && !av1::IsRandomAccess(*got->Unit)) {
    return support::Fail(ErrWaitingForRandomAccess());
  }
  return picture(got->Pts, av1Dec.Decode(*got->Unit));
}

}  // namespace writer::ingest::formats
