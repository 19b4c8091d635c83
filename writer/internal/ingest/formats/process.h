// Per-packet operations: time a packet through the client, feed it to the codec's depacketiser
// and return what it completed. State lives in the depacketisers the caller passes in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/rtp/depacketizer.h"
#include "media/rtp/packet.h"
#include "media/rtsp/client.h"
#include "media/rtsp/rtp_packet.h"
#include "support/error.h"

namespace writer::ingest::formats {

// "waiting for timestamp\n": the client can't time the media's packets yet.
const support::Error& ErrWaitingForTimestamp();

// Where the presentation time of a packet comes from (the RTSP client in the programs).
class PacketTimer {
 public:
  virtual ~PacketTimer() = default;
  virtual std::optional<int64_t> PacketPTS(const ::rtsp::Media& media,
                                           const ::rtsp::RTPPacket& pkt) = 0;
};

// A PacketTimer over a client.
class ClientTimer : public PacketTimer {
 public:
  explicit ClientTimer(::rtsp::Client& c) : c_(c) {}
  std::optional<int64_t> PacketPTS(const ::rtsp::Media& media,
                                   const ::rtsp::RTPPacket& pkt) override {
    return c_.PacketPTS(media, pkt);
  }

 private:
  ::rtsp::Client& c_;
};

template <typename T>
struct Timed {
  int64_t Pts = 0;
  std::optional<T> Value;  // absent when the packet completed nothing
};

using AccessUnit = rtp::Unit;

// The two benign conditions of the depacketiser give no unit and no error.
[[nodiscard]] support::Result<Timed<AccessUnit>> ProcessH264(PacketTimer& c,
                                                             const ::rtsp::Media& h264Media,
                                                             rtp::Depacketizer& h264RTPDec,
                                                             const ::rtsp::RTPPacket& pkt);
// Every depacketiser error, more packets needed included, is an error here.
[[nodiscard]] support::Result<Timed<AccessUnit>> ProcessAAC(PacketTimer& c,
                                                            const ::rtsp::Media& aacMedia,
                                                            rtp::Depacketizer& aacRTPDec,
                                                            const ::rtsp::RTPPacket& pkt);
[[nodiscard]] support::Result<Timed<std::vector<uint8_t>>> ProcessG711(
    PacketTimer& c, const ::rtsp::Media& g711Media, rtp::Depacketizer& g711RTPDec,
    const ::rtsp::RTPPacket& pkt);
[[nodiscard]] support::Result<Timed<std::vector<uint8_t>>> ProcessLPCM(
    PacketTimer& c, const ::rtsp::Media& lpcmMedia, rtp::Depacketizer& lpcmRTPDec,
    const ::rtsp::RTPPacket& pkt);
// The payload unchanged, as one Opus packet.
[[nodiscard]] support::Result<Timed<std::vector<uint8_t>>> ProcessOPUS(
    PacketTimer& c, const ::rtsp::Media& opusMedia, const ::rtsp::RTPPacket& pkt);

}  // namespace writer::ingest::formats
