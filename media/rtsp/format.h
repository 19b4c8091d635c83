// Format descriptions: one payload format of one SDP media, with the parameters that its
// rtpmap and fmtp lines carry, as plain fields. Payload formats are mapped to codec kinds by
// their encoding name (RFC 3551 static types where there is no rtpmap).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace rtp {
class Depacketizer;
}

namespace rtsp {

using DepacketizerResult = support::Result<std::unique_ptr<rtp::Depacketizer>>;

enum class CodecKind {
  Generic,
  H264,
  H265,
  VP8,
  VP9,
  AV1,
  MJPEG,
  MPEG4Audio,
  G711,
  LPCM,
  Opus,
};

struct Format {
  virtual ~Format() = default;
  CodecKind Kind = CodecKind::Generic;
  uint8_t PayloadType = 0;
  std::string Encoding;    // rtpmap encoding name as written, empty for a static type
  uint32_t ClockRate = 0;  // from rtpmap or the static type
  std::string RTPMap;      // the a=rtpmap value after the payload type, or empty
  std::string FMTP;        // the a=fmtp value after the payload type, or empty
  std::map<std::string, std::string> Params;  // fmtp parameters, keys lower-cased

 protected:
  explicit Format(CodecKind kind) : Kind(kind) {}
};

// Unparsable parameter values are left at their defaults; the depacketiser decides whether it
// can work without them.

// RFC 6184 section 8.1.
struct FormatH264 : Format {
  static constexpr CodecKind kKind = CodecKind::H264;
  FormatH264() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  int PacketizationMode = 0;
  std::string ProfileLevelID;
  std::vector<uint8_t> SPS;
  std::vector<uint8_t> PPS;
};

// RFC 7798 section 7.1.
struct FormatH265 : Format {
  static constexpr CodecKind kKind = CodecKind::H265;
  FormatH265() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  std::vector<uint8_t> VPS;
  std::vector<uint8_t> SPS;
  std::vector<uint8_t> PPS;
  int MaxDONDiff = 0;
};

// RFC 7741 section 6.1.
struct FormatVP8 : Format {
  static constexpr CodecKind kKind = CodecKind::VP8;
  FormatVP8() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  std::optional<int> MaxFR;
  std::optional<int> MaxFS;
};

// draft-ietf-payload-vp9 section 6.
struct FormatVP9 : Format {
  static constexpr CodecKind kKind = CodecKind::VP9;
  FormatVP9() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  std::optional<int> MaxFR;
  std::optional<int> MaxFS;
  std::optional<int> ProfileID;
};

// AV1 RTP payload format, section 7.2.
struct FormatAV1 : Format {
  static constexpr CodecKind kKind = CodecKind::AV1;
  FormatAV1() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  std::optional<int> LevelIdx;
  std::optional<int> Profile;
  std::optional<int> Tier;
};

// RFC 2435: static payload type 26 or JPEG/90000.
struct FormatMJPEG : Format {
  static constexpr CodecKind kKind = CodecKind::MJPEG;
  FormatMJPEG() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
};

// mpeg4-generic (RFC 3640 section 4.1) or MP4A-LATM (RFC 6416 section 7.3, LATM true).
struct FormatMPEG4Audio : Format {
  static constexpr CodecKind kKind = CodecKind::MPEG4Audio;
  FormatMPEG4Audio() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  bool LATM = false;
  unsigned ChannelCount = 1;
  int ProfileLevelID = 0;
  // mpeg4-generic: AudioSpecificConfig; MP4A-LATM: StreamMuxConfig. Hex-decoded.
  std::vector<uint8_t> Config;
  // mpeg4-generic only.
  std::string Mode;
  int SizeLength = 0;
  int IndexLength = 0;
  int IndexDeltaLength = 0;
  // MP4A-LATM only: config carried in the stream (cpresent=1) or in Config.
  bool CPresent = true;
  std::optional<int> Bitrate;
};

// PCMU and PCMA (RFC 3551 section 4.5.14): one kind, the law in a flag.
struct FormatG711 : Format {
  static constexpr CodecKind kKind = CodecKind::G711;
  FormatG711() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  bool MULaw = true;
  uint32_t SampleRate = 8000;
  unsigned ChannelCount = 1;
};

// L8, L16 (RFC 3551 section 4.5.10-11), L24 (RFC 3190).
struct FormatLPCM : Format {
  static constexpr CodecKind kKind = CodecKind::LPCM;
  FormatLPCM() : Format(kKind) {}
  // A depacketiser (media/rtp) configured from this format; one per media stream.
  [[nodiscard]] DepacketizerResult CreateDepacketizer() const;
  int BitDepth = 16;
  uint32_t SampleRate = 8000;
  unsigned ChannelCount = 1;
};

// RFC 7587 section 7: the rtpmap always says opus/48000/2; stereo comes from fmtp.
struct FormatOpus : Format {
  static constexpr CodecKind kKind = CodecKind::Opus;
  FormatOpus() : Format(kKind) {}
  bool IsStereo = false;
  unsigned ChannelCount = 2;
};

struct FormatGeneric : Format {
  static constexpr CodecKind kKind = CodecKind::Generic;
  FormatGeneric() : Format(kKind) {}
};

std::string_view CodecKindName(CodecKind kind);

// Builds the format description of one payload type. rtpmap and fmtp are the attribute values
// after the payload type (empty when absent). A format that no kind fits becomes FormatGeneric.
std::unique_ptr<Format> NewFormat(std::string_view mediaType, uint8_t payloadType,
                                  std::string_view rtpmap, std::string_view fmtp);

}  // namespace rtsp
