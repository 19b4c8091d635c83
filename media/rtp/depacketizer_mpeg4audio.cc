/*
 * Turns RTP payloads of MPEG-4 audio into lists of access units. Create checks the configuration,
 * and Decode hands each packet through DecodeInOrder to decodeGeneric or decodeLATM. Both gather
 * data that spans packets in fragment_ until the marker bit ends it. decodeLATM also depends on
 * mux_, which tells how many payloads an element holds and how many bits follow them; it is set by
 * Create from an out-of-band config or replaced whenever an element brings its own.
 */
#include "media/rtp/depacketizer_mpeg4audio.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "media/rtp/reader.h"

namespace rtp {
namespace {

constexpr int kMaxFieldBits = 32;
// PayloadLengthInfo (ISO/IEC 14496-3 table 1.44): octets of 255 add up until a smaller one.
constexpr uint8_t kLengthContinues = 255;
// StreamMuxConfig fields (ISO/IEC 14496-3 table 1.42).
constexpr unsigned kLatmValueBytesBits = 2;
constexpr unsigned kSubFramesBits = 6;
constexpr unsigned kProgramsBits = 4;
constexpr unsigned kLayersBits = 3;
constexpr unsigned kFrameLengthTypeBits = 3;
constexpr unsigned kBufferFullnessBits = 8;
constexpr unsigned kCrcBits = 8;
// AudioSpecificConfig fields (ISO/IEC 14496-3 table 1.15).
constexpr unsigned kObjectTypeBits = 5, kObjectTypeEscapeBits = 6;
// An object type of 31 means that 6 more bits follow, counted from 32: 31 and then 2 gives type
// 34.
constexpr uint32_t kObjectTypeEscape = 31, kObjectTypeEscapeBase = 32;
constexpr unsigned kFrequencyIndexBits = 4, kFrequencyBits = 24;
constexpr uint32_t kFrequencyEscape = 15;
constexpr unsigned kChannelConfigBits = 4;
enum ObjectType : uint32_t {
  kSbr = 5,
  kPs = 29,
  kErBsac = 22,
  kAacScalable = 6,
  kErAacScalable = 20,
};
constexpr unsigned kCoreCoderDelayBits = 14, kLayerNrBits = 3, kEpConfigBits = 2;
constexpr unsigned kBsacSubFrameBits = 5 + 11;  // numOfSubFrame, layer_length
constexpr unsigned kResilienceFlagBits = 3;

// The 2-bit field holds the number of octets less one, hence the <= in the loop. A field of 1
// followed by 01 2c gives 300. The longest form, four octets, just fills the 32 bits.
std::optional<uint32_t> latmValue(BitReader& r) {
  auto bytes = r.Bits(kLatmValueBytesBits);
  if (!bytes) return std::nullopt;
  uint32_t v = 0;
  for (uint32_t i = 0; i <= *bytes; ++i) {
    auto b = r.Bits(8);
    if (!b) return std::nullopt;
    v = (v << 8) | *b;
  }
  return v;
}

std::optional<uint32_t> objectType(BitReader& r) {
  auto t = r.Bits(kObjectTypeBits);
  if (t && *t == kObjectTypeEscape) {
    auto ext = r.Bits(kObjectTypeEscapeBits);
    if (!ext) return std::nullopt;
    return kObjectTypeEscapeBase + *ext;
  }
  return t;
}

bool skipFrequency(BitReader& r) {
  auto index = r.Bits(kFrequencyIndexBits);
  return index && (*index != kFrequencyEscape || r.SkipBits(kFrequencyBits));
}

// Types 5 and 29 are absent because skipAudioSpecificConfig replaces them with the type that
// follows them before it asks here.
bool isGeneralAudio(uint32_t t) {
  return t == 1 || t == 2 || t == 3 || t == 4 || t == 6 || t == 7 || t == 17 ||
         (t >= 19 && t <= 23);
}

// Reads past an AudioSpecificConfig (ISO/IEC 14496-3 section 1.6.2.1) of a general audio
// object type, whose length an audioMuxVersion 0 stream does not give.
support::Status skipAudioSpecificConfig(BitReader& r) {
  static const support::Error truncated("LATM AudioSpecificConfig is truncated");
  auto type = objectType(r);
  if (!type || !skipFrequency(r)) return support::Fail(truncated);
  auto channels = r.Bits(kChannelConfigBits);
  if (!channels) return support::Fail(truncated);
  // These two types wrap another one: a second frequency and the underlying object type follow.
  // From here on type is the underlying one, so 5 followed by 2 is handled as 2, while channels
  // keeps the value read first.
  if (*type == kSbr || *type == kPs) {
    if (!skipFrequency(r)) return support::Fail(truncated);
    type = objectType(r);
    if (!type) return support::Fail(truncated);
    if (*type == kErBsac && !r.SkipBits(kChannelConfigBits)) return support::Fail(truncated);
  }
  if (!isGeneralAudio(*type)) {
    return support::Fail("LATM audio object type " + std::to_string(*type) + " is not supported");
  }
  // GASpecificConfig (section 4.4.1).
  auto frameLength = r.Bits(1);
  auto dependsOnCore = r.Bits(1);
  if (!dependsOnCore || (*dependsOnCore && !r.SkipBits(kCoreCoderDelayBits))) {
    return support::Fail(truncated);
  }
  auto extension = r.Bits(1);
  if (!frameLength || !extension) return support::Fail(truncated);
  // Channel configuration 0 means that a program config element of variable length comes next. It
  // is not parsed, so going on would read its bits as later fields.
  if (*channels == 0) return support::Fail("LATM program config elements are not supported");
  if ((*type == kAacScalable || *type == kErAacScalable) && !r.SkipBits(kLayerNrBits)) {
    return support::Fail(truncated);
  }
  if (*extension) {
    if (*type == kErBsac && !r.SkipBits(kBsacSubFrameBits)) return support::Fail(truncated);
    if ((*type == 17 || *type == 19 || *type == 20 || *type == 23) &&
        !r.SkipBits(kResilienceFlagBits)) {
      return support::Fail(truncated);
    }
    if (!r.SkipBits(1)) return support::Fail(truncated);  // extensionFlag3
  }
  // isGeneralAudio has already turned away 18 and 24 to 27, so types 17 and 19 to 23 get here.
  // Values 2 and 3 announce further configuration that is not parsed.
  if (*type >= 17 && *type <= 27) {
    auto ep = r.Bits(kEpConfigBits);
    if (!ep) return support::Fail(truncated);
    if (*ep >= 2) return support::Fail("LATM error protection is not supported");
  }
  return {};
}

}  // namespace

// Reads a StreamMuxConfig (ISO/IEC 14496-3 table 1.42) of one program and one layer. An
// out-of-band config is read only up to the layer count: nothing after it matters there.
support::Result<MPEG4AudioDepacketizer::MuxConfig> MPEG4AudioDepacketizer::readStreamMuxConfig(
    BitReader& r, bool inBand) {
  // In-band, the reader has to end on the exact bit after the config, because decodeLATM reads the
  // payload lengths from there. A field skipped with the wrong width would shift all that follows.
  static const support::Error truncated("LATM StreamMuxConfig is truncated");
  auto version = r.Bits(1);
  if (!version) return support::Fail(truncated);
  if (*version == 1) {
    auto versionA = r.Bits(1);
    if (!versionA) return support::Fail(truncated);
    if (*versionA != 0) return support::Fail("LATM audioMuxVersionA 1 is not supported");
    if (!latmValue(r)) return support::Fail(truncated);  // taraBufferFullness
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
  // The 6-bit field holds the count less one, so an element has 1 to 64 subframes.
  MuxConfig mux{.SubFrames = *subFrames + 1};
  if (!inBand) return mux;
  // Version 0 gives no length, so the AudioSpecificConfig has to be read field by field and
  // unknown object types fail. Version 1 gives its length in bits, so it is skipped whatever the
  // object type.
  if (*version == 0) {
    ORV_RETURN_IF_ERROR(skipAudioSpecificConfig(r));
  } else {
    auto ascBits = latmValue(r);
    if (!ascBits || !r.SkipBits(*ascBits)) return support::Fail(truncated);
  }
  auto frameLengthType = r.Bits(kFrameLengthTypeBits);
  if (!frameLengthType) return support::Fail(truncated);
  if (*frameLengthType != 0) return support::Fail("LATM fixed frame lengths are not supported");
  if (!r.SkipBits(kBufferFullnessBits)) return support::Fail(truncated);
  auto otherData = r.Bits(1);
  if (!otherData) return support::Fail(truncated);
  if (*otherData) {
    if (*version == 1) {
      auto bits = latmValue(r);
      if (!bits) return support::Fail(truncated);
      mux.OtherDataBits = *bits;
    } else {
      // Each turn shifts in 8 more bits while the escape bit is set: 1, 01 and then 0, 2c gives
      // 300. The limit of 0xffffff is tested before the shift, so the largest result is 0xffffffff
      // and no high bits are lost.
      for (;;) {
        auto escape = r.Bits(1);
        auto part = r.Bits(8);
        if (!part || mux.OtherDataBits > (UINT32_MAX >> 8)) return support::Fail(truncated);
        mux.OtherDataBits = (mux.OtherDataBits << 8) + *part;
        if (!*escape) break;
      }
    }
  }
  auto crc = r.Bits(1);
  if (!crc || (*crc && !r.SkipBits(kCrcBits))) return support::Fail(truncated);
  return mux;
}

support::Result<std::unique_ptr<MPEG4AudioDepacketizer>> MPEG4AudioDepacketizer::Create(
    const MPEG4AudioConfig& config) {
  auto d = std::unique_ptr<MPEG4AudioDepacketizer>(new MPEG4AudioDepacketizer(config));
  // The field widths below are not checked for LATM, which does not use them. With an empty
  // StreamMuxConfig mux_ keeps its default of one subframe.
  if (config.LATM) {
    if (!config.CPresent && !config.StreamMuxConfig.empty()) {
      BitReader r(config.StreamMuxConfig);
      auto mux = readStreamMuxConfig(r, false);
      if (!mux) return support::Fail(mux.error());
      d->mux_ = *mux;
    }
    return d;
  }
  // A size field of at least one bit also keeps the header loop in decodeGeneric moving, since
  // need cannot be 0 there.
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

// The last callback drops a partly gathered unit. It leaves mux_ and haveMux_ alone, so an in-band
// config received earlier still serves the packets after a loss.
support::Result<Decoded> MPEG4AudioDepacketizer::Decode(const Packet& pkt) {
  return DecodeInOrder(
      continuity_, pkt, !fragment_.Empty(), /*newTimestampEndsUnit=*/true,
      [this](const Packet& p) { return config_.LATM ? decodeLATM(p) : decodeGeneric(p); },
      [this] { fragment_.Reset(); });
}

support::Result<Decoded> MPEG4AudioDepacketizer::decodeGeneric(const Packet& pkt) {
  static const support::Error truncated("MPEG-4 audio AU headers are truncated");
  ByteReader r(pkt.Payload);
  auto headerBits = r.U16();
  if (!headerBits) return support::Fail(truncated);
  auto headerBytes = r.Bytes((size_t{*headerBits} + 7) / 8);
  if (!headerBytes) return support::Fail(truncated);

  // AU headers (RFC 3640 section 3.2.1.1); indices are not used, units come in packet order.
  std::vector<uint32_t> sizes;
  BitReader bits(*headerBytes);
  // The first header uses IndexLength and later ones IndexDeltaLength. Bits that do not fill a
  // whole header are an error: with the default widths, 17 bits leave 1 after the first header
  // where 16 are needed.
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
    // The marker alone ends the access unit, so a packet that reaches the full size without it
    // still waits. The errors here reset fragment_ so that the next packet is not taken for a
    // continuation.
    if (!pkt.Marker) return NoUnit::kNeedMorePackets;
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
  // Once the sizes add up to exactly the data, the reads in the loop below cannot run out, which
  // is why their results are used unchecked.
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

support::Result<Decoded> MPEG4AudioDepacketizer::decodeLATM(const Packet& pkt) {
  if (pkt.Payload.empty()) return support::Fail("empty LATM payload");
  // audioMuxElements may span packets; the marker bit ends the last one (RFC 6416 section 6.1).
  if (fragment_.FragmentOpen()) {
    ORV_RETURN_IF_ERROR(fragment_.AppendFragment(pkt.Payload));
  } else {
    ORV_RETURN_IF_ERROR(fragment_.StartFragment({}, pkt.Payload));
  }
  if (!pkt.Marker) return NoUnit::kNeedMorePackets;
  fragment_.EndFragment();
  Unit elements = fragment_.Take();

  // audioMuxElement (ISO/IEC 14496-3 table 1.41); byte aligned unless the StreamMuxConfig comes
  // in the stream, ahead of the payloads.
  Unit out;
  BitReader r(elements[0]);
  // A packet may hold several elements back to back. AlignToByte ends each turn on an octet
  // boundary, so the loop stops when no whole octet is left.
  while (r.RemainingBits() >= 8) {
    if (config_.CPresent) {
      if (*r.Bits(1) == 0) {  // useSameStreamMux
        auto mux = readStreamMuxConfig(r, true);
        if (!mux) return support::Fail(mux.error());
        // Kept beyond this packet, for later elements whose first bit is 1 and which bring no
        // config.
        mux_ = *mux;
        haveMux_ = true;
      } else if (!haveMux_) {
        return support::Fail("LATM StreamMuxConfig not received yet");
      }
    }
    for (unsigned i = 0; i < mux_.SubFrames; ++i) {
      size_t length = 0;
      // ff 2d gives 255 + 45 = 300. A length of exactly 255 needs a closing zero: ff 00.
      for (;;) {
        auto b = r.Bits(8);
        if (!b) return support::Fail("LATM payload length is truncated");
        length += *b;
        if (*b != kLengthContinues) break;
      }
      if (length == 0) return support::Fail("LATM access unit is empty");
      // Tested before the buffer is allocated, so a long chain of 255s cannot ask for more memory
      // than the packet holds, and the unchecked reads below have their bits.
      if (length > r.RemainingBits() / 8) {
        return support::Fail("LATM payload length exceeds the data");
      }
      if (out.size() == kMaxUnitParts) return support::Fail("too many LATM access units");
      auto& au = out.emplace_back(length);
      // Read through the bit reader because an in-band config can leave the payload off an octet
      // boundary.
      for (auto& b : au) b = static_cast<uint8_t>(*r.Bits(8));
    }
    if (!r.SkipBits(mux_.OtherDataBits)) return support::Fail("LATM other data is truncated");
    r.AlignToByte();
  }
  return out;
}

}  // namespace rtp
