// Picture operations of the monitored video codecs: time a packet, depacketise it and decode
// every completed unit to a picture. Depacketisers, decoders and random-access flags belong to
// the caller; a returned picture's pixels belong to its decoder.
#pragma once

#include "media/rtp/depacketizer.h"
#include "media/rtsp/client.h"
#include "media/rtsp/rtp_packet.h"
#include "support/error.h"
#include "writer/internal/ingest/decode/av1_decoder.h"
#include "writer/internal/ingest/decode/h265_decoder.h"
#include "writer/internal/ingest/decode/jpeg_decoder.h"
#include "writer/internal/ingest/decode/picture.h"
#include "writer/internal/ingest/decode/vp_decoder.h"
#include "writer/internal/ingest/formats/process.h"

namespace writer::ingest::formats {

// "waiting for a random access unit\n": an AV1 temporal unit before the first sequence header.
const support::Error& ErrWaitingForRandomAccess();
// "convert into RGBA frames error\n": the decoder refused the unit (its own error is dropped).
const support::Error& ErrConvertRGBA();
// "frame not found\n": the decoder took the unit but gave no picture for it.
const support::Error& ErrFrameNotFound();

using Picture = decode::RGBAPicture;

// A benign depacketiser condition, and with firstRandomAccess false an access unit without an
// IDR or CRA picture (NAL unit types 19-21), give time 0, no picture and no error; the decoder is
// not called.
[[nodiscard]] support::Result<Timed<Picture>> ProcessH265RGBA(
    PacketTimer& c, const ::rtsp::Media& h265Media, rtp::Depacketizer& h265RTPDec,
    decode::H265Decoder& h265Dec, const ::rtsp::RTPPacket& pkt, bool firstRandomAccess);

// The JPEG decoder is the caller's so that its buffers, which the picture points into, last.
[[nodiscard]] support::Result<Timed<Picture>> ProcessMJPEGRGBA(PacketTimer& c,
                                                               const ::rtsp::Media& mjpegMedia,
                                                               rtp::Depacketizer& mjpegRTPDec,
                                                               decode::JPEGDecoder& jpegDec,
                                                               const ::rtsp::RTPPacket& pkt);

[[nodiscard]] support::Result<Timed<Picture>> ProcessVP8RGBA(PacketTimer& c,
                                                             const ::rtsp::Media& vp8Media,
                                                             rtp::Depacketizer& vp8RTPDec,
                                                             decode::VPDecoder& vp8Dec,
                                                             const ::rtsp::RTPPacket& pkt);
[[nodiscard]] support::Result<Timed<Picture>> ProcessVP9RGBA(PacketTimer& c,
                                                             const ::rtsp::Media& vp9Media,
                                                             rtp::Depacketizer& vp9RTPDec,
                                                             decode::VPDecoder& vp9Dec,
                                                             const ::rtsp::RTPPacket& pkt);

// With firstRandomReceived false, a temporal unit that does not start with a sequence header is
// an error (ErrWaitingForRandomAccess), not a silent skip.
[[nodiscard]] support::Result<Timed<Picture>> ProcessAV1(
    PacketTimer& c, const ::rtsp::Media& av1Media, rtp::Depacketizer& av1RTPDec,
    const ::rtsp::RTPPacket& pkt, decode::AV1Decoder& av1Dec, bool firstRandomReceived);

}  // namespace writer::ingest::formats
