/*
 * Turns codec parameters into the sample entry boxes of a track and puts NAL units into
 * length-prefixed form. MakeAvcConfig and MakeAacConfig read raw parameter bytes into a config
 * that owns its copy of them, CheckTrack tests a track against the widths of the fields to be
 * written, and AppendSampleEntry picks the writer for the codec the track holds. The writers do
 * not test again, so CheckTrack has to pass before AppendSampleEntry is called. Output is appended
 * to the caller's vector through BoxWriter.
 */
#include "media/mp4/track.h"

#include <array>
#include <limits>
#include <string>

#include "media/h264/nalu.h"
#include "media/h264/sps.h"
#include "media/mp4/box_writer.h"

namespace mp4 {
namespace {

using support::Error;
using support::Fail;

// Says that samples carry 4-byte lengths. LengthPrefixedSize and AppendLengthPrefixed use that
// width directly, so all three have to change together.
constexpr uint8_t kLengthSizeMinusOne = 3;
constexpr uint32_t kDpi72 = 0x00480000;  // 72 dpi in 16.16 fixed point
constexpr uint16_t kDepthColour = 0x0018;

// Sampling frequencies by samplingFrequencyIndex (ISO/IEC 14496-3 Table 1.18).
constexpr std::array<uint32_t, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};

// ISO/IEC 14496-1 7.2.2.1 descriptor tags.
enum DescriptorTag : uint8_t {
  kEsDescrTag = 0x03,
  kDecoderConfigDescrTag = 0x04,
  kDecSpecificInfoTag = 0x05,
  kSlConfigDescrTag = 0x06,
};
constexpr uint8_t kObjectTypeAudioIso14496_3 = 0x40;
constexpr uint8_t kStreamTypeAudio = 0x05;

// For these profiles `avcC` goes on for four more bytes after its PPS list; for others the record
// ends there.
bool hasAvcHighExtension(uint8_t profileIdc) {
  return profileIdc == 100 || profileIdc == 110 || profileIdc == 122 || profileIdc == 144;
}

// VisualSampleEntry (ISO/IEC 14496-12 12.1.3) up to its codec box.
void openVisualEntry(BoxWriter& w, std::string_view type, uint16_t width, uint16_t height) {
  // The box stays open on return so that the codec box nests inside it. The caller therefore
  // closes twice, first the codec box and then this one.
  w.Open(type);
  w.Zeros(6);   // reserved
  w.U16(1);     // data_reference_index
  w.Zeros(16);  // pre_defined, reserved, pre_defined[3]
  w.U16(width);
  w.U16(height);
  w.U32(kDpi72);
  w.U32(kDpi72);
  w.U32(0);     // reserved
  w.U16(1);     // frame_count
  w.Zeros(32);  // compressorname, empty
  w.U16(kDepthColour);
  w.U16(0xFFFF);  // pre_defined = -1
}

// Writes no count, because its width differs by place: 5 bits for SPS and 8 for PPS in `avcC`, 16
// in `hvcC`. The cast loses nothing for units that passed checkNalus.
void nalus16(BoxWriter& w, const std::vector<Nalu>& nalus) {
  for (const Nalu& n : nalus) {
    w.U16(static_cast<uint16_t>(n.size()));
    w.Bytes(n);
  }
}

void avc1(BoxWriter& w, const AvcConfig& c) {
  openVisualEntry(w, "avc1", c.Width, c.Height);
  w.Open("avcC");
  // Bytes 1 to 3 follow the NAL header byte: an SPS starting 67 64 00 1F gives profile 100,
  // compatibility 0 and level 31. CheckTrack makes sure that the first SPS exists and has these
  // four bytes.
  const Nalu& sps = c.Sps.front();
  w.U8(1);       // configurationVersion
  w.U8(sps[1]);  // AVCProfileIndication
  w.U8(sps[2]);  // profile_compatibility
  w.U8(sps[3]);  // AVCLevelIndication
  w.U8(0xFC | kLengthSizeMinusOne);
  // The upper three bits are reserved ones and the count has the lower five, so one SPS gives
  // 0xE1. A count of 32 would vanish into the reserved bits, hence the limit of 31 in CheckTrack.
  w.U8(static_cast<uint8_t>(0xE0 | c.Sps.size()));
  nalus16(w, c.Sps);
  w.U8(static_cast<uint8_t>(c.Pps.size()));
  nalus16(w, c.Pps);
  if (hasAvcHighExtension(sps[1])) {
    // Taken from the config, not from the SPS bytes written above, so a config filled by hand has
    // to agree with its SPS. Format 1 gives 0xFD.
    w.U8(0xFC | c.ChromaFormatIdc);
    w.U8(0xF8 | c.BitDepthLumaMinus8);
    w.U8(0xF8 | c.BitDepthChromaMinus8);
    w.U8(0);  // numOfSequenceParameterSetExt
  }
  w.Close();
  w.Close();
}

// H.265 Table 7-1.
enum HevcNaluType : uint8_t { kVps = 32, kSps = 33, kPps = 34 };

void hvc1(BoxWriter& w, const HevcConfig& c) {
  openVisualEntry(w, "hvc1", c.Width, c.Height);
  w.Open("hvcC");
  w.U8(1);  // configurationVersion
  // Two bits of profile space, one of tier, five of profile: profile 2 in the high tier gives
  // 0x22.
  w.U8(static_cast<uint8_t>((c.GeneralProfileSpace << 6) | (c.GeneralTierFlag ? 0x20 : 0) |
                            (c.GeneralProfileIdc & 0x1F)));
  w.U32(c.GeneralProfileCompatibilityFlags);
  // The 48 flag bits go out as the upper 16 and then the lower 32; the cast drops anything above
  // bit 47.
  w.U16(static_cast<uint16_t>(c.GeneralConstraintIndicatorFlags >> 32));
  w.U32(static_cast<uint32_t>(c.GeneralConstraintIndicatorFlags));
  w.U8(c.GeneralLevelIdc);
  w.U16(0xF000);  // min_spatial_segmentation_idc 0
  w.U8(0xFC);     // parallelismType 0: unknown
  w.U8(0xFC | c.ChromaFormatIdc);
  w.U8(0xF8 | c.BitDepthLumaMinus8);
  w.U8(0xF8 | c.BitDepthChromaMinus8);
  w.U16(0);  // avgFrameRate: unspecified
  // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne
  w.U8(static_cast<uint8_t>(((c.NumTemporalLayers & 0x07) << 3) | (c.TemporalIdNested ? 0x04 : 0) |
                            kLengthSizeMinusOne));
  // Has to equal the number of entries in the loop below, since a reader relies on it to find the
  // end of the arrays.
  w.U8(3);  // numOfArrays
  // hvc1 keeps every parameter set in the sample entry: array_completeness 1 (8.4.1).
  for (auto [type, nalus] : {std::pair{kVps, &c.Vps}, {kSps, &c.Sps}, {kPps, &c.Pps}}) {
    w.U8(0x80 | type);
    w.U16(static_cast<uint16_t>(nalus->size()));
    nalus16(w, *nalus);
  }
  w.Close();
  w.Close();
}

// The expandable size of ISO/IEC 14496-1 8.3.3: seven bits a byte, high bit for "more".
void descriptorHeader(BoxWriter& w, uint8_t tag, size_t size) {
  w.U8(tag);
  // Counts the seven-bit groups needed, at least one and at most four. Size 200 needs two, since
  // 200 >> 7 is 1 and 200 >> 14 is 0, and is written as 0x81 0x48, most significant group first.
  int groups = 1;
  while (groups < 4 && (size >> (7 * groups)) != 0) ++groups;
  for (int i = groups - 1; i >= 0; --i) {
    w.U8(static_cast<uint8_t>(((size >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0)));
  }
}

// Full length of a descriptor: tag, size bytes and body. The loop has to count as descriptorHeader
// does, or the enclosing descriptor would state a wrong size. A body of 2 gives 4, one of 200
// gives 203.
size_t descriptorSize(size_t body) {
  size_t n = 1;
  while (n < 4 && (body >> (7 * n)) != 0) ++n;
  return 1 + n + body;
}

void mp4a(BoxWriter& w, const AacConfig& c, uint32_t trackId) {
  w.Open("mp4a");
  w.Zeros(6);  // reserved
  w.U16(1);    // data_reference_index
  w.Zeros(8);  // reserved
  w.U16(c.ChannelCount);
  w.U16(16);   // samplesize
  w.Zeros(4);  // pre_defined, reserved
  // samplerate is 16.16 fixed point; a rate beyond 16 bits cannot be said there and leaves it 0
  // for the AudioSpecificConfig to tell.
  w.U32(c.SampleRate <= 0xFFFF ? c.SampleRate << 16 : 0);

  w.OpenFull("esds", 0, 0);
  const size_t asc = c.AudioSpecificConfig.size();
  // Sizes are worked out from the inside out because each header precedes its content. The 13
  // bytes are the fixed fields from object type to avgBitrate, and the 3 below are ES_ID and the
  // flags byte. A 2-byte AudioSpecificConfig gives 13 + 4 = 17 here and 3 + 19 + 3 = 25 for the
  // outer descriptor.
  const size_t decoderConfig = 13 + descriptorSize(asc);
  const size_t slConfig = 1;
  descriptorHeader(w, kEsDescrTag, 3 + descriptorSize(decoderConfig) + descriptorSize(slConfig));
  w.U16(static_cast<uint16_t>(trackId));  // ES_ID
  w.U8(0);                                // no dependence, URL or OCR stream; priority 0
  descriptorHeader(w, kDecoderConfigDescrTag, decoderConfig);
  w.U8(kObjectTypeAudioIso14496_3);
  w.U8(static_cast<uint8_t>(kStreamTypeAudio << 2 | 0x01));  // upStream 0, reserved 1
  w.U24(0);                                                  // bufferSizeDB: unknown
  w.U32(0);                                                  // maxBitrate: unknown
  w.U32(0);                                                  // avgBitrate: variable
  descriptorHeader(w, kDecSpecificInfoTag, asc);
  w.Bytes(c.AudioSpecificConfig);
  descriptorHeader(w, kSlConfigDescrTag, slConfig);
  w.U8(2);  // predefined: reserved for MP4 files
  w.Close();
  w.Close();
}

// The caller passes as max the largest count its field can hold; what names the parameter set in
// the error text.
support::Status checkNalus(const std::vector<Nalu>& nalus, const char* what, size_t max) {
  if (nalus.empty()) return Fail(std::string("no ") + what);
  if (nalus.size() > max) return Fail(std::string("too many ") + what);
  for (const Nalu& n : nalus) {
    if (n.empty() || n.size() > std::numeric_limits<uint16_t>::max()) {
      return Fail(std::string(what) + " of " + std::to_string(n.size()) + " bytes");
    }
  }
  return {};
}

}  // namespace

support::Result<AvcConfig> MakeAvcConfig(std::span<const uint8_t> sps,
                                         std::span<const uint8_t> pps) {
  if (!h264::IsType(sps, h264::NaluType::kSps)) return Fail("not an SPS");
  if (!h264::IsType(pps, h264::NaluType::kPps)) return Fail("not a PPS");
  auto parsed = h264::ParseSps(sps);
  if (!parsed) return Fail(parsed.error());
  AvcConfig c;
  // Units are copied whole with their header byte, as `avcC` stores them and as avc1 expects when
  // it reads bytes 1 to 3. The caller's buffers are not needed afterwards.
  c.Sps.emplace_back(sps.begin(), sps.end());
  c.Pps.emplace_back(pps.begin(), pps.end());
  c.Width = static_cast<uint16_t>(parsed->Width());
  c.Height = static_cast<uint16_t>(parsed->Height());
  c.ChromaFormatIdc = static_cast<uint8_t>(parsed->ChromaFormatIdc);
  c.BitDepthLumaMinus8 = static_cast<uint8_t>(parsed->BitDepthLumaMinus8);
  c.BitDepthChromaMinus8 = static_cast<uint8_t>(parsed->BitDepthChromaMinus8);
  return c;
}

support::Result<AacConfig> MakeAacConfig(std::span<const uint8_t> asc) {
  // audioObjectType (5 bits; 31 escapes to 6 more), samplingFrequencyIndex (4; 15 escapes to a
  // 24-bit rate), channelConfiguration (4).
  uint64_t bits = 0;
  // Eight bytes are enough: with both escapes the fields take 5 + 6 + 4 + 24 + 4 = 43 bits.
  // Shorter input is padded with zeros, so reading stays in bounds and the length is judged
  // afterwards.
  const size_t n = std::min<size_t>(asc.size(), 8);
  for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | (i < n ? asc[i] : 0);
  size_t need = 0;
  // Takes the next count bits from the top of the word, so calls must follow the order of the
  // fields. The bytes 12 10 yield object type 2, rate index 4 (44100 Hz) and channel configuration
  // 2, leaving need at 13.
  auto take = [&](int count) {
    need += static_cast<size_t>(count);
    return static_cast<uint32_t>((bits >> (64 - need)) & ((uint64_t{1} << count) - 1));
  };
  uint32_t objectType = take(5);
  if (objectType == 31) objectType = 32 + take(6);
  uint32_t rateIndex = take(4);
  // Indices 13 and 14 have no rate and give 0, which is refused below together with an explicit
  // rate of 0.
  uint32_t rate = rateIndex == 15                ? take(24)
                  : rateIndex < kAacRates.size() ? kAacRates[rateIndex]
                                                 : 0;
  uint32_t channels = take(4);
  // Can only be tested now, as the escapes decide how many bits are needed: two bytes cover the
  // plain 13 bits, six the longest form.
  if (asc.size() * 8 < need) return Fail("AudioSpecificConfig is truncated");
  if (objectType == 0) return Fail("AudioSpecificConfig without an object type");
  if (rate == 0) return Fail("AudioSpecificConfig with a reserved sampling frequency index");
  // Configuration 0 means that the channel layout is described elsewhere, so there is no count to
  // take from it. Values 1 to 6 are the channel count itself, while 7 stands for eight channels.
  if (channels == 0 || channels > 7) {
    return Fail("AudioSpecificConfig channel configuration " + std::to_string(channels) +
                " is not supported");
  }
  AacConfig c;
  c.AudioSpecificConfig.assign(asc.begin(), asc.end());
  c.SampleRate = rate;
  c.ChannelCount = static_cast<uint16_t>(channels == 7 ? 8 : channels);
  return c;
}

support::Status CheckTrack(const Track& t) {
  if (t.Id == 0) return Fail("track id 0");
  if (t.Timescale == 0) return Fail("track " + std::to_string(t.Id) + " has a zero timescale");
  if (const auto* avc = std::get_if<AvcConfig>(&t.Codec)) {
    ORV_RETURN_IF_ERROR(checkNalus(avc->Sps, "SPS", 31));
    ORV_RETURN_IF_ERROR(checkNalus(avc->Pps, "PPS", 255));
    // Comes after checkNalus, since front() needs a list that is not empty.
    if (avc->Sps.front().size() < 4)
      return Fail("SPS of " + std::to_string(avc->Sps.front().size()) + " bytes");
  } else if (const auto* hevc = std::get_if<HevcConfig>(&t.Codec)) {
    ORV_RETURN_IF_ERROR(checkNalus(hevc->Vps, "VPS", 0xFFFF));
    ORV_RETURN_IF_ERROR(checkNalus(hevc->Sps, "SPS", 0xFFFF));
    ORV_RETURN_IF_ERROR(checkNalus(hevc->Pps, "PPS", 0xFFFF));
  } else {
    const auto& aac = std::get<AacConfig>(t.Codec);
    // With at most 64 bytes here, the outermost `esds` descriptor has a body of at most 87, so
    // each descriptor size fits in one byte.
    if (aac.AudioSpecificConfig.empty() || aac.AudioSpecificConfig.size() > 64) {
      return Fail("AudioSpecificConfig of " + std::to_string(aac.AudioSpecificConfig.size()) +
                  " bytes");
    }
  }
  return {};
}

void AppendSampleEntry(std::vector<uint8_t>& out, const Track& t) {
  BoxWriter w(out);
  // The last branch takes whatever is neither AVC nor HEVC as AAC, and so does CheckTrack, where
  // std::get would throw for another type. A codec added to CodecConfig needs its own branch in
  // both.
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AvcConfig>) {
          avc1(w, c);
        } else if constexpr (std::is_same_v<C, HevcConfig>) {
          hvc1(w, c);
        } else {
          mp4a(w, c, t.Id);
        }
      },
      t.Codec);
}

// Has to match what AppendLengthPrefixed writes, so that a sample's size can be known before its
// bytes are built: units of 10 and 5 bytes give 23, an empty list 0.
size_t LengthPrefixedSize(std::span<const std::span<const uint8_t>> nalus) {
  size_t n = 0;
  for (auto nalu : nalus) n += 4 + nalu.size();
  return n;
}

void AppendLengthPrefixed(std::vector<uint8_t>& out,
                          std::span<const std::span<const uint8_t>> nalus) {
  BoxWriter w(out);
  for (auto nalu : nalus) {
    w.U32(static_cast<uint32_t>(nalu.size()));
    w.Bytes(nalu);
  }
}

}  // namespace mp4
