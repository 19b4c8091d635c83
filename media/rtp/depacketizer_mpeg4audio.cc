#include "media/rtp/depacketizer_mpeg4audio.h"

#include <string>

#include "media/rtp/reader.h"

namespace rtp {
namespace {

constexpr int kMaxFieldBits = 32;
constexpr size_t kAUHeadersLengthSize = 2;  // AU-headers-length, in bits (RFC 3640 3.2.1)
// PayloadLengthInfo (ISO/IEC 14496-3 table 1.44): octets of 255 add up until a smaller one.
constexpr uint8_t kLengthContinues = 255;
// StreamMuxConfig fields (ISO/IEC 14496-3 table 1.42).
constexpr unsigned kLatmValueBytesBits = 2;
constexpr unsigned kSubFramesBits = 6;
constexpr unsigned kProgramsBits = 4;
constexpr unsigned kLayersBits = 3;

struct AUHeader {
  uint32_t size;
};

bool readLatmValue(BitReader& r) {
  auto bytes = r.Bits(kLatmValueBytesBits);
  return bytes && r.Bits(8 * (*bytes + 1)).has_value();
}

// Reads the StreamMuxConfig up to the layer count; gives the subframes per audioMuxElement.
support::Result<unsigned> subFramesOf(std::span<const uint8_t> config) {
  if (config.empty()) return 1u;
  static const support::Error truncated("LATM StreamMuxConfig is truncated");
  BitReader r(config);
  auto version = r.Bits(1);
  if (!version) return support::Fail(truncated);
  if (*version == 1) {
    auto versionA = r.Bits(1);
    if (!versionA) return support::Fail(truncated);
    if (*versionA != 0) return support::Fail("LATM audioMuxVersionA 1 is not supported");
    if (!readLatmValue(r)) return support::Fail(truncated);  // taraBufferFullness
  }
  auto sameFraming = r.Bits(1);
  auto subFrames = r.Bits(kSubFramesBits);
  auto programs = r.Bits(kProgramsBits);
  auto layers = r.Bits(kLayersBits);
  if (!layers) return support::Fail(truncated);
  if (*sameFraming != 1 || *programs != 0 || *layers != 0) {
    return support::Fail(
        "LATM streams with several programs, layers or framings are not supported");
  }
  return *subFrames + 1;
}

}  // namespace

support::Result<std::unique_ptr<MPEG4AudioDepacketizer>> MPEG4AudioDepacketizer::Create(
    const MPEG4AudioConfig& config) {
  auto d = std::unique_ptr<MPEG4AudioDepacketizer>(new MPEG4AudioDepacketizer(config));
  if (config.LATM) {
    if (config.CPresent) {
      return support::Fail(
          "LATM with the StreamMuxConfig in the stream (cpresent=1) is not supported");
    }
    auto subFrames = subFramesOf(config.StreamMuxConfig);
    if (!subFrames) return support::Fail(subFrames.error());
    d->subFrames_ = *subFrames;
    return d;
  }
  if (config.SizeLength <= 0 || config.SizeLength > kMaxFieldBits) {
    return support::Fail("MPEG-4 audio sizeLength " + std::to_string(config.SizeLength) +
                         " is not supported");
  }
  if (config.IndexLength < 0 || config.IndexLength > kMaxFieldBits || config.IndexDeltaLength < 0 ||
      config.IndexDeltaLength > kMaxFieldBits) {
    return support::Fail("MPEG-4 audio indexLength or indexDeltaLength is invalid");
  }
  return d;
}

support::Result<Unit> MPEG4AudioDepacketizer::Decode(const Packet& pkt) {
  return DecodeInOrder(
      continuity_, pkt, !fragment_.Empty(), /*newTimestampEndsUnit=*/true,
      [this](const Packet& p) { return config_.LATM ? decodeLATM(p) : decodeGeneric(p); },
      [this] { fragment_.Reset(); });
}

support::Result<Unit> MPEG4AudioDepacketizer::decodeGeneric(const Packet& pkt) {
  static const support::Error truncated("MPEG-4 audio AU headers are truncated");
  ByteReader r(pkt.Payload);
  auto headerBits = r.U16();
  if (!headerBits) return support::Fail(truncated);
  auto headerBytes = r.Bytes((size_t{*headerBits} + 7) / 8);
  if (!headerBytes) return support::Fail(truncated);

  // AU headers (RFC 3640 section 3.2.1.1); indices are not used, units come in packet order.
  std::vector<uint32_t> sizes;
  BitReader bits(*headerBytes);
  for (size_t used = 0; used < *headerBits;) {
    unsigned indexBits = sizes.empty() ? config_.IndexLength : config_.IndexDeltaLength;
    size_t need = config_.SizeLength + indexBits;
    if (*headerBits - used < need) return support::Fail(truncated);
    if (sizes.size() == kMaxUnitParts) return support::Fail("too many MPEG-4 audio AU headers");
    sizes.push_back(*bits.Bits(config_.SizeLength));
    bits.Bits(indexBits);
    used += need;
  }
  if (sizes.empty()) return support::Fail("MPEG-4 audio packet holds no AU header");
  std::span<const uint8_t> data = r.Rest();

  // An access unit larger than a packet comes in fragments, each with the whole size in its
  // header, the last one with the marker bit (section 3.2.3.1).
  const bool fragment = sizes.size() == 1 && sizes[0] > data.size();
  if (fragment_.FragmentOpen() || fragment) {
    if (sizes.size() != 1) {
      fragment_.Reset();
      return support::Fail("MPEG-4 audio fragment holds several AU headers");
    }
    if (!fragment_.FragmentOpen()) {
      ORV_RETURN_IF_ERROR(fragment_.StartFragment({}, data));
      fragmentAUSize_ = sizes[0];
    } else if (sizes[0] != fragmentAUSize_) {
      fragment_.Reset();
      return support::Fail("MPEG-4 audio fragment sizes differ");
    } else {
      ORV_RETURN_IF_ERROR(fragment_.AppendFragment(data));
    }
    if (fragment_.Size() > fragmentAUSize_) {
      fragment_.Reset();
      return support::Fail("MPEG-4 audio fragments exceed the access unit size");
    }
    if (!pkt.Marker) return support::Fail(ErrNeedMorePackets());
    if (fragment_.Size() != fragmentAUSize_) {
      fragment_.Reset();
      return support::Fail("MPEG-4 audio access unit ended before its size");
    }
    fragment_.EndFragment();
    return fragment_.Take();
  }

  size_t total = 0;
  for (uint32_t s : sizes) {
    if (s == 0) return support::Fail("MPEG-4 audio access unit is empty");
    total += s;
  }
  if (total != data.size()) {
    return support::Fail("MPEG-4 audio AU sizes (" + std::to_string(total) +
                         ") do not match the data (" + std::to_string(data.size()) + ")");
  }
  Unit out;
  out.reserve(sizes.size());
  ByteReader units(data);
  for (uint32_t s : sizes) {
    auto au = *units.Bytes(s);
    out.emplace_back(au.begin(), au.end());
  }
  return out;
}

support::Result<Unit> MPEG4AudioDepacketizer::decodeLATM(const Packet& pkt) {
  if (pkt.Payload.empty()) return support::Fail("empty LATM payload");
  // audioMuxElements may span packets; the marker bit ends the last one (RFC 6416 section 6.1).
  if (fragment_.FragmentOpen()) {
    ORV_RETURN_IF_ERROR(fragment_.AppendFragment(pkt.Payload));
  } else {
    ORV_RETURN_IF_ERROR(fragment_.StartFragment({}, pkt.Payload));
  }
  if (!pkt.Marker) return support::Fail(ErrNeedMorePackets());
  fragment_.EndFragment();
  Unit elements = fragment_.Take();

  Unit out;
  ByteReader r(elements[0]);
  while (!r.Empty()) {
    for (unsigned i = 0; i < subFrames_; ++i) {
      size_t length = 0;
      for (;;) {
        auto b = r.U8();
        if (!b) return support::Fail("LATM payload length is truncated");
        length += *b;
        if (*b != kLengthContinues) break;
      }
      if (length == 0) return support::Fail("LATM access unit is empty");
      auto au = r.Bytes(length);
      if (!au) return support::Fail("LATM payload length exceeds the data");
      if (out.size() == kMaxUnitParts) return support::Fail("too many LATM access units");
      out.emplace_back(au->begin(), au->end());
    }
  }
  return out;
}

}  // namespace rtp
