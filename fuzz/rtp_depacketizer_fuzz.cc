// Every depacketiser over a run of packets. Input: the codec kind, four settings octets, then
// packets, each as a 16-bit payload length, a flags octet (bit 0 marker, bits 1-2 sequence
// numbers lost before it, bit 3 a new timestamp) and the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/rtp/factory.h"
#include "media/rtp/reader.h"

namespace {

constexpr int kKinds = 9;
constexpr int kBitDepths[] = {8, 16, 24, 32, 12};

rtp::DepacketizerConfig configOf(uint8_t kind, std::span<const uint8_t, 4> s) {
  rtp::DepacketizerConfig c;
  c.Kind = static_cast<rtp::CodecKind>(kind % kKinds);
  c.H264.PacketizationMode = s[0] % 3;
  c.H265.MaxDONDiff = s[0] % 2;
  c.MPEG4Audio.LATM = s[0] & 1;
  c.MPEG4Audio.SizeLength = s[1] % 34;
  c.MPEG4Audio.IndexLength = s[2] % 34;
  c.MPEG4Audio.IndexDeltaLength = s[3] % 34;
  if (s[0] & 2) c.MPEG4Audio.StreamMuxConfig.assign(s.begin() + 1, s.end());
  c.MPEG4Audio.CPresent = s[0] & 4;
  c.LPCM.BitDepth = kBitDepths[s[1] % 5];
  c.LPCM.ChannelCount = s[2] % 4;
  c.G711.ChannelCount = s[3] % 3;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  auto d = rtp::CreateDepacketizer(configOf(data[0], std::span<const uint8_t, 4>(data + 1, 4)));
  if (!d) return 0;
  rtp::ByteReader r(std::span(data + 5, size - 5));
  uint16_t seq = 0;
  uint32_t ts = 0;
  while (!r.Empty()) {
    auto len = r.U16();
    auto flags = r.U8();
    if (!flags) break;
    auto payload = r.Bytes(*len < r.Remaining() ? *len : r.Remaining());
    seq = static_cast<uint16_t>(seq + 1 + ((*flags >> 1) & 3));
    if (*flags & 8) ts += 3000;
    rtp::Packet pkt;
    pkt.SequenceNumber = seq;
    pkt.Timestamp = ts;
    pkt.Marker = *flags & 1;
    pkt.Payload = *payload;
    auto unit = (*d)->Decode(pkt);
    if (unit) {
      size_t total = 0;
      for (const auto& part : unit->Value()) total += part.size();
      if (total > rtp::kMaxVideoUnitSize + 4096) std::abort();
    }
  }
  return 0;
}
