// What a track of an ISO BMFF file says about its codec, and the sample entries built from it:
// - `avc1` with `avcC`, the AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1, 5.4.2);
// - `hvc1` with `hvcC`, the HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1, 8.4.1);
// - `mp4a` with `esds`, the ES_Descriptor of ISO/IEC 14496-1 7.2.6.5 carrying the
//   AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1), as ISO/IEC 14496-14 5.6 lays it out.
// Samples of the video tracks are NAL units each behind a 4-byte length (lengthSizeMinusOne 3);
// AAC samples are raw access units without ADTS headers.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "support/error.h"

namespace mp4 {

using Nalu = std::vector<uint8_t>;

struct AvcConfig {
  std::vector<Nalu> Sps{};  // the first one gives profile, level and picture size
  std::vector<Nalu> Pps{};
  uint16_t Width = 0;
  uint16_t Height = 0;
  // From the first SPS, for the extension that the High profiles carry.
  uint8_t ChromaFormatIdc = 1;
  uint8_t BitDepthLumaMinus8 = 0;
  uint8_t BitDepthChromaMinus8 = 0;
};

// Reads what avcC repeats from the SPS; both NAL units with their header byte.
support::Result<AvcConfig> MakeAvcConfig(std::span<const uint8_t> sps,
                                         std::span<const uint8_t> pps);

// The fields of profile_tier_level and the SPS that hvcC repeats (H.265 7.3.3, 7.3.2.2), filled
// by the caller that parsed them.
struct HevcConfig {
  uint8_t GeneralProfileSpace = 0;
  bool GeneralTierFlag = false;
  uint8_t GeneralProfileIdc = 1;
  uint32_t GeneralProfileCompatibilityFlags = 0;
  uint64_t GeneralConstraintIndicatorFlags = 0;  // the low 48 bits
  uint8_t GeneralLevelIdc = 0;
  uint8_t ChromaFormatIdc = 1;
  uint8_t BitDepthLumaMinus8 = 0;
  uint8_t BitDepthChromaMinus8 = 0;
  uint8_t NumTemporalLayers = 1;  // sps_max_sub_layers_minus1 + 1
  bool TemporalIdNested = false;  // sps_temporal_id_nesting_flag
  uint16_t Width = 0;
  uint16_t Height = 0;
  std::vector<Nalu> Vps{};
  std::vector<Nalu> Sps{};
  std::vector<Nalu> Pps{};
};

// Reads what hvcC repeats from the SPS (through media/h265); all three NAL units with their
// two header bytes.
support::Result<HevcConfig> MakeHevcConfig(std::span<const uint8_t> vps,
                                           std::span<const uint8_t> sps,
                                           std::span<const uint8_t> pps);

struct AacConfig {
  std::vector<uint8_t> AudioSpecificConfig{};
  uint32_t SampleRate = 0;
  uint16_t ChannelCount = 0;
};

// Reads sampling frequency and channel configuration from an AudioSpecificConfig.
support::Result<AacConfig> MakeAacConfig(std::span<const uint8_t> audioSpecificConfig);

using CodecConfig = std::variant<AvcConfig, HevcConfig, AacConfig>;

struct Track {
  uint32_t Id = 1;
  uint32_t Timescale = 90000;  // ticks per second of the track's times; for AAC its sample rate
  CodecConfig Codec{};
};

inline bool IsVideo(const Track& t) { return !std::holds_alternative<AacConfig>(t.Codec); }

// Refuses what cannot be written: an id of 0, a zero timescale, parameter sets missing or longer
// than their 16-bit length fields.
support::Status CheckTrack(const Track& t);

// The sample entry box (for `stsd`) of the track's codec.
void AppendSampleEntry(std::vector<uint8_t>& out, const Track& t);

// A sample of NAL units each behind its 4-byte length.
size_t LengthPrefixedSize(std::span<const std::span<const uint8_t>> nalus);
void AppendLengthPrefixed(std::vector<uint8_t>& out,
                          std::span<const std::span<const uint8_t>> nalus);

}  // namespace mp4
