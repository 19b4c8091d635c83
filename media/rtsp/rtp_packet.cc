#include "media/rtsp/rtp_packet.h"

namespace rtsp {
namespace {

constexpr size_t kFixedHeaderSize = 12;
constexpr size_t kExtensionHeaderSize = 4;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

support::Result<RTPPacket> ParseRTPPacket(std::span<const uint8_t> data) {
  if (data.size() < kFixedHeaderSize) return support::Fail("RTP packet too short");
  RTPPacket p;
  const uint8_t* b = data.data();
  p.Version = b[0] >> 6;
  if (p.Version != 2) return support::Fail("invalid RTP version");
  p.Padding = (b[0] & 0x20) != 0;
  p.Extension = (b[0] & 0x10) != 0;
  size_t csrcCount = b[0] & 0x0f;
  p.Marker = (b[1] & 0x80) != 0;
  p.PayloadType = b[1] & 0x7f;
  p.SequenceNumber = be16(b + 2);
  p.Timestamp = be32(b + 4);
  p.SSRC = be32(b + 8);
  size_t offset = kFixedHeaderSize + 4 * csrcCount;
  if (offset > data.size()) return support::Fail("RTP packet too short");
  if (p.Extension) {
    if (offset + kExtensionHeaderSize > data.size()) return support::Fail("RTP packet too short");
    size_t words = be16(b + offset + 2);
    offset += kExtensionHeaderSize + 4 * words;
    if (offset > data.size()) return support::Fail("RTP packet too short");
  }
  size_t end = data.size();
  if (p.Padding) {
    size_t pad = b[end - 1];
    if (pad == 0 || offset + pad > end) return support::Fail("invalid RTP padding");
    end -= pad;
  }
  p.Payload = data.subspan(offset, end - offset);
  p.Raw = data;
  return p;
}

}  // namespace rtsp
