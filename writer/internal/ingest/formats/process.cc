/*
 * Turns one RTP packet into a timed result in a fixed order: the timer is asked first, and only a
 * packet with a time goes on to be unpacked. AAC, G.711 and LPCM share DecodeAll, where a packet
 * that completes no unit is an error; the last two then join the unit's parts into one run of
 * bytes. H.264 reports such a packet as a success without a value, and Opus needs no depacketiser.
 * Nothing is kept here between calls, so fragments add up only while a stream's packets keep
 * coming with the same depacketiser.
 */
#include "writer/internal/ingest/formats/process.h"

namespace writer::ingest::formats {
namespace {

support::Result<int64_t> Time(PacketTimer& c, const ::rtsp::Media& media,
                              const ::rtsp::RTPPacket& pkt) {
  auto pts = c.PacketPTS(media, pkt);
  if (!pts) return support::Fail(ErrWaitingForTimestamp());
  return *pts;
}

// The audio operations: any depacketiser error is the caller's to see.
support::Result<Timed<AccessUnit>> DecodeAll(PacketTimer& c, const ::rtsp::Media& media,
                                             rtp::Depacketizer& dec, const ::rtsp::RTPPacket& pkt) {
  // Timed before Decode, so a packet without a time leaves the depacketiser's state untouched.
  auto pts = Time(c, media, pkt);
  if (!pts) return support::Fail(pts.error());
  auto unit = dec.Decode(pkt);
  if (!unit) return support::Fail(support::Wrap("decoding RTP packet error", unit.error()));
  // Decode can succeed yet complete nothing; the reason it gives is then turned into an error and
  // wrapped like a real one.
  if (!unit->HasUnit()) {
    return support::Fail(support::Wrap("decoding RTP packet error", rtp::ErrorOf(unit->Why())));
  }
  return Timed<AccessUnit>{*pts, std::move(*unit).Value()};
}

// Joins the parts in order: {1, 2} and {3} become {1, 2, 3}. The value is read unchecked because
// DecodeAll sets it whenever it succeeds.
support::Result<Timed<std::vector<uint8_t>>> Samples(support::Result<Timed<AccessUnit>> r) {
  if (!r) return support::Fail(r.error());
  Timed<std::vector<uint8_t>> out{r->Pts, std::vector<uint8_t>{}};
  for (auto& part : *r->Value) out.Value->insert(out.Value->end(), part.begin(), part.end());
  return out;
}

}  // namespace

const support::Error& ErrWaitingForTimestamp() {
  // One object for the whole process, so callers can test an error against it with Is.
  static const support::Error e("waiting for timestamp\n");
  return e;
}

support::Result<Timed<AccessUnit>> ProcessH264(PacketTimer& c, const ::rtsp::Media& h264Media,
                                               rtp::Depacketizer& h264RTPDec,
                                               const ::rtsp::RTPPacket& pkt) {
  auto pts = Time(c, h264Media, pkt);
  if (!pts) return support::Fail(pts.error());
  auto unit = h264RTPDec.Decode(pkt);
  if (!unit) return support::Fail(support::Wrap("decoding RTP packet error", unit.error()));
  // The time is returned even so; callers must check Value before reading it.
  if (!unit->HasUnit()) return Timed<AccessUnit>{*pts, std::nullopt};
  // A unit ended by the packet after it has the time of its own timestamp.
  if (auto ts = h264RTPDec.UnitTimestamp(); ts && *ts != pkt.Timestamp) {
    ::rtsp::RTPPacket own = pkt;
    // If a packet stamped 12600 ends the unit stamped 9000, the copy carries 9000 and the timer is
    // asked again, replacing the PTS found for 12600.
    own.Timestamp = *ts;
    pts = Time(c, h264Media, own);
    if (!pts) return support::Fail(pts.error());
  }
  return Timed<AccessUnit>{*pts, std::move(*unit).Value()};
}

support::Result<Timed<AccessUnit>> ProcessAAC(PacketTimer& c, const ::rtsp::Media& aacMedia,
                                              rtp::Depacketizer& aacRTPDec,
                                              const ::rtsp::RTPPacket& pkt) {
  return DecodeAll(c, aacMedia, aacRTPDec, pkt);
}

support::Result<Timed<std::vector<uint8_t>>> ProcessG711(PacketTimer& c,
                                                         const ::rtsp::Media& g711Media,
                                                         rtp::Depacketizer& g711RTPDec,
                                                         const ::rtsp::RTPPacket& pkt) {
  return Samples(DecodeAll(c, g711Media, g711RTPDec, pkt));
}

support::Result<Timed<std::vector<uint8_t>>> ProcessLPCM(PacketTimer& c,
                                                         const ::rtsp::Media& lpcmMedia,
                                                         rtp::Depacketizer& lpcmRTPDec,
                                                         const ::rtsp::RTPPacket& pkt) {
  return Samples(DecodeAll(c, lpcmMedia, lpcmRTPDec, pkt));
}

support::Result<Timed<std::vector<uint8_t>>> ProcessOPUS(PacketTimer& c,
                                                         const ::rtsp::Media& opusMedia,
                                                         const ::rtsp::RTPPacket& pkt) {
  auto pts = Time(c, opusMedia, pkt);
  if (!pts) return support::Fail(pts.error());
  // The result owns its bytes and does not depend on the packet's buffer; an empty payload gives
  // an empty vector, not an absent value.
  return Timed<std::vector<uint8_t>>{*pts,
                                     std::vector<uint8_t>(pkt.Payload.begin(), pkt.Payload.end())};
}

}  // namespace writer::ingest::formats
