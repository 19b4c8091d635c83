/*
 * Converts RTP packets between wire bytes and the Packet structure. ParsePacket reads the fixed
 * header, the CSRC list and the header extension in wire order, then removes the padding from what
 * is left to get the payload. MarshalPacket writes the same parts back in that order, but without
 * padding.
 */
#include "media/rtp/packet.h"

#include <algorithm>
#include <string>

#include "media/rtp/reader.h"

namespace rtp {
namespace {

// First two octets of the fixed header (RFC 3550 section 5.1).
constexpr unsigned kVersionShift = 6;
enum HeaderBits : uint8_t {
  kPaddingBit = 0x20,
  kExtensionBit = 0x10,
  kCSRCCountMask = 0x0f,
  kMarkerBit = 0x80,
  kPayloadTypeMask = 0x7f,
};
constexpr size_t kExtensionHeaderSize = 4;
constexpr size_t kWordSize = 4;
constexpr uint16_t kMaxExtensionWords = 0xffff;

}  // namespace

support::Result<Packet> ParsePacket(std::span<const uint8_t> data) {
  ByteReader r(data);
  auto b0 = r.U8();
  auto b1 = r.U8();
  auto seq = r.U16();
  auto ts = r.U32();
  auto ssrc = r.U32();
  // Testing the last field is enough: if an earlier read lacks octets, too few are left for these
  // four as well. The earlier results must not be dereferenced before this line.
  if (!ssrc) return support::Fail("RTP header is too short");
  if ((*b0 >> kVersionShift) != kVersion) {
    return support::Fail("unsupported RTP version " + std::to_string(*b0 >> kVersionShift));
  }
  Packet pkt;
  pkt.Padding = (*b0 & kPaddingBit) != 0;
  pkt.Extension = (*b0 & kExtensionBit) != 0;
  pkt.CSRCCount = *b0 & kCSRCCountMask;
  pkt.Marker = (*b1 & kMarkerBit) != 0;
  pkt.PayloadType = *b1 & kPayloadTypeMask;
  pkt.SequenceNumber = *seq;
  pkt.Timestamp = *ts;
  pkt.SSRC = *ssrc;
  // The mask above limits the count to 15.
  for (uint8_t i = 0; i < pkt.CSRCCount; ++i) {
    auto csrc = r.U32();
    if (!csrc) return support::Fail("RTP CSRC list is truncated");
    pkt.CSRC[i] = *csrc;
  }
  if (pkt.Extension) {
    auto profile = r.U16();
    auto words = r.U16();
    if (!words) return support::Fail("RTP header extension is truncated");
    // The length counts 32-bit words without the 4-octet extension header: 3 means 12 octets.
    auto ext = r.Bytes(size_t{*words} * kWordSize);
    if (!ext) return support::Fail("RTP header extension is truncated");
    pkt.ExtensionProfile = *profile;
    pkt.ExtensionData = *ext;
  }
  std::span<const uint8_t> payload = r.Rest();
  if (pkt.Padding) {
    // The last octet counts the padding octets, itself included (RFC 3550 section 5.1).
    if (payload.empty()) return support::Fail("RTP padding is missing");
    size_t pad = payload.back();
    // A payload ending in 03 loses its last 3 octets. Padding may fill the whole payload, which
    // leaves it empty, but a count of 0 is invalid because the count octet includes itself.
    if (pad == 0 || pad > payload.size()) return support::Fail("RTP padding length is invalid");
    payload = payload.first(payload.size() - pad);
  }
  // Payload and ExtensionData are views into data, so the buffer must outlive the packet.
  pkt.Payload = payload;
  return pkt;
}

std::vector<uint8_t> MarshalPacket(const Packet& pkt) {
  // The count shares an octet with the flags; an unclamped 16 would set the extension bit.
  size_t count = pkt.CSRCCount < kMaxCSRCCount ? pkt.CSRCCount : kMaxCSRCCount;
  // The extension length field counts at most 65535 words; longer data is cut there.
  std::span<const uint8_t> ext = pkt.ExtensionData.first(
      std::min(pkt.ExtensionData.size(), size_t{kMaxExtensionWords} * kWordSize));
  // Rounds up to whole words: 5 octets give (5 + 3) / 4 = 2.
  size_t extWords = (ext.size() + kWordSize - 1) / kWordSize;
  std::vector<uint8_t> out;
  // An upper bound, since extension space is counted even when the flag is off.
  out.reserve(kHeaderSize + count * kWordSize + kExtensionHeaderSize + extWords * kWordSize +
              pkt.Payload.size());
  AppendU8(out, static_cast<uint8_t>((kVersion << kVersionShift) |
                                     (pkt.Extension ? kExtensionBit : 0) | count));
  AppendU8(out, static_cast<uint8_t>((pkt.Marker ? kMarkerBit : 0) |
                                     (pkt.PayloadType & kPayloadTypeMask)));
  AppendU16(out, pkt.SequenceNumber);
  AppendU32(out, pkt.Timestamp);
  AppendU32(out, pkt.SSRC);
  for (size_t i = 0; i < count; ++i) AppendU32(out, pkt.CSRC[i]);
  if (pkt.Extension) {
    AppendU16(out, pkt.ExtensionProfile);
    AppendU16(out, static_cast<uint16_t>(extWords));
    AppendBytes(out, ext);
    // Fills the last word with zeros so that the data matches the length just written: 5 octets in
    // 2 words need 3 more.
    out.resize(out.size() + extWords * kWordSize - ext.size(), 0);
  }
  AppendBytes(out, pkt.Payload);
  return out;
}

}  // namespace rtp
