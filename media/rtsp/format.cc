/*
 * Turns the rtpmap and fmtp text of one payload type into a typed Format object. NewFormat first
 * settles an encoding name, clock rate and channel count, from the rtpmap text or else from a
 * table of static types, and splits the fmtp text into a key/value map. byEncoding then picks the
 * concrete struct by encoding name and media type, and the codec builders read the map through
 * param and setNumber. A malformed number or an undecodable config leaves its field at the default
 * instead of failing the build, and a format with no match ends as FormatGeneric with its raw text
 * kept.
 */
#include "media/rtsp/format.h"

#include <charconv>

#include "media/h264/nalu.h"
#include "media/rtsp/base64.h"

namespace rtsp {
namespace {

// Folds only ASCII A to Z, so the result does not depend on the process locale. Both fmtp keys and
// encoding names pass through here before they are compared.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts the text only if all of it, once trimmed, is one number that fits T: "12" gives 12,
// while "12x", "+5", an empty string and an out-of-range value give nullopt. from_chars stops at
// the first foreign character without reporting an error, which is why ptr is also compared with
// the end.
template <typename T>
std::optional<T> number(std::string_view s, int base = 10) {
  T v{};
  s = trim(s);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at each semicolon, then only at the first equals sign, so base64 padding in a value
// survives: "a=1; Key=Zg==" gives a -> 1 and key -> Zg==. Items with no equals sign or nothing
// before it are dropped, and emplace keeps the first of two equal keys.
std::map<std::string, std::string> parseFMTP(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  while (!fmtp.empty()) {
    auto semi = fmtp.find(';');
    std::string_view kv = trim(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(lower(trim(kv.substr(0, eq))), std::string(trim(kv.substr(eq + 1))));
  }
  return out;
}

// The key must be given in lower case, since parseFMTP stores keys that way. The returned pointer
// refers into f.Params and holds only while that entry exists.
const std::string* param(const Format& f, const char* key) {
  auto it = f.Params.find(key);
  return it == f.Params.end() ? nullptr : &it->second;
}

template <typename T>
void setNumber(const Format& f, const char* key, T& out) {
  if (const auto* v = param(f, key)) {
    if (auto n = number<T>(*v)) out = *n;
  }
}

// Overload resolution prefers this template for optional fields because it is the more specialised
// one. A parameter that is present but malformed gives nullopt, the same as an absent one for a
// field that starts empty.
template <typename T>
void setNumber(const Format& f, const char* key, std::optional<T>& out) {
  if (const auto* v = param(f, key)) out = number<T>(*v);
}

// Items that do not decode, or decode to nothing, are left out, so callers receive only non-empty
// units.
std::vector<std::vector<uint8_t>> spropList(std::string_view text) {
  std::vector<std::vector<uint8_t>> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    if (auto nalu = Base64Decode(trim(text.substr(0, comma))); nalu && !nalu->empty()) {
      out.push_back(std::move(*nalu));
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

std::unique_ptr<Format> h264(const std::map<std::string, std::string>& params) {
  auto f = std::make_unique<FormatH264>();
  // Params has to be filled before the setNumber and param calls, because they look keys up in the
  // object itself.
  f->Params = params;
  setNumber(*f, "packetization-mode", f->PacketizationMode);
  if (const auto* v = param(*f, "profile-level-id")) f->ProfileLevelID = *v;
  if (const auto* v = param(*f, "sprop-parameter-sets")) {
    // RFC 6184 section 8.1: parameter sets in any order; sort them by NAL unit type.
    for (auto& nalu : spropList(*v)) {
      // TypeOf gets at least one byte here because spropList drops empty units. The first unit of
      // each type wins; later ones and units of other types are ignored.
      switch (h264::TypeOf(nalu)) {
        case static_cast<uint8_t>(h264::NaluType::kSps):
          if (f->SPS.empty()) f->SPS = std::move(nalu);
          break;
        case static_cast<uint8_t>(h264::NaluType::kPps):
          if (f->PPS.empty()) f->PPS = std::move(nalu);
          break;
        default:
          break;
      }
    }
  }
  return f;
}

std::unique_ptr<Format> h265(const std::map<std::string, std::string>& params) {
  auto f = std::make_unique<FormatH265>();
  f->Params = params;
  // Each kind of parameter set has its own key here, so no sorting by unit type is needed. Only
  // the first usable unit under a key is kept.
  auto first = [&](const char* key, std::vector<uint8_t>& out) {
    if (const auto* v = param(*f, key)) {
      auto list = spropList(*v);
      if (!list.empty()) out = std::move(list.front());
    }
  };
  first("sprop-vps", f->VPS);
  first("sprop-sps", f->SPS);
  first("sprop-pps", f->PPS);
  setNumber(*f, "sprop-max-don-diff", f->MaxDONDiff);
  return f;
}

std::unique_ptr<Format> mpeg4Generic(const std::map<std::string, std::string>& params,
                                     unsigned channels) {
  auto f = std::make_unique<FormatMPEG4Audio>();
  f->Params = params;
  f->ChannelCount = channels;
  setNumber(*f, "profile-level-id", f->ProfileLevelID);
  if (const auto* v = param(*f, "mode")) f->Mode = *v;
  setNumber(*f, "sizelength", f->SizeLength);
  setNumber(*f, "indexlength", f->IndexLength);
  setNumber(*f, "indexdeltalength", f->IndexDeltaLength);
  if (const auto* v = param(*f, "config")) {
    if (auto c = HexDecode(*v)) f->Config = std::move(*c);
  }
  return f;
}

std::unique_ptr<Format> mp4aLATM(const std::map<std::string, std::string>& params,
                                 unsigned channels) {
  auto f = std::make_unique<FormatMPEG4Audio>();
  f->Params = params;
  f->LATM = true;
  f->ChannelCount = channels;
  setNumber(*f, "profile-level-id", f->ProfileLevelID);
  setNumber(*f, "bitrate", f->Bitrate);
  // Any text other than "0" counts as present, and without the parameter the default of true
  // stands.
  if (const auto* v = param(*f, "cpresent")) f->CPresent = *v != "0";
  if (const auto* v = param(*f, "config")) {
    if (auto c = HexDecode(*v)) f->Config = std::move(*c);
  }
  return f;
}

struct RTPMap {
  std::string Encoding;
  uint32_t ClockRate = 0;
  unsigned Channels = 0;  // 0: not given
};

// "L16/44100/2" gives encoding L16, rate 44100 and 2 channels; "H264/90000" leaves Channels at 0.
// A missing name, slash or valid rate rejects the whole text, but a third part that is not a
// number from 1 to 255 is merely ignored, since for some encodings it need not be a channel count.
std::optional<RTPMap> parseRTPMap(std::string_view text) {
  // <encoding name>/<clock rate>[/<encoding parameters>] (RFC 4566 section 6)
  RTPMap m;
  auto slash = text.find('/');
  m.Encoding = std::string(trim(text.substr(0, slash)));
  if (m.Encoding.empty() || slash == std::string_view::npos) return std::nullopt;
  text = text.substr(slash + 1);
  slash = text.find('/');
  auto rate = number<uint32_t>(text.substr(0, slash));
  if (!rate) return std::nullopt;
  m.ClockRate = *rate;
  if (slash != std::string_view::npos) {
    if (auto ch = number<unsigned>(text.substr(slash + 1)); ch && *ch > 0 && *ch <= 255) {
      m.Channels = *ch;
    }
  }
  return m;
}

// RFC 3551 table 4 and 5, the static types of the kinds handled here.
std::optional<RTPMap> staticType(uint8_t pt) {
  switch (pt) {
    case 0:
      return RTPMap{"PCMU", 8000, 1};
    case 8:
      return RTPMap{"PCMA", 8000, 1};
    case 10:
      return RTPMap{"L16", 44100, 2};
    case 11:
      return RTPMap{"L16", 44100, 1};
    case 26:
      return RTPMap{"JPEG", 90000, 0};
    default:
      return std::nullopt;
  }
}

// Returns nullptr when the name, media type or clock rate fits no kind, for instance h264 under
// audio or jpeg at a rate other than 90000; NewFormat then builds the generic format. params is
// only read or copied, never moved from, because the caller still needs it for that fallback.
std::unique_ptr<Format> byEncoding(std::string_view mediaType, const RTPMap& m,
                                   const std::map<std::string, std::string>& params) {
  std::string enc = lower(m.Encoding);
  // An rtpmap without a channel count means one channel for audio.
  unsigned channels = m.Channels == 0 ? 1 : m.Channels;
  bool video = mediaType == "video";
  bool audio = mediaType == "audio";
  if (enc == "h264" && video) return h264(params);
  if (enc == "h265" && video) return h265(params);
  if (enc == "vp8" && video) {
    auto f = std::make_unique<FormatVP8>();
    f->Params = params;
    setNumber(*f, "max-fr", f->MaxFR);
    setNumber(*f, "max-fs", f->MaxFS);
    return f;
  }
  if (enc == "vp9" && video) {
    auto f = std::make_unique<FormatVP9>();
    f->Params = params;
    setNumber(*f, "max-fr", f->MaxFR);
    setNumber(*f, "max-fs", f->MaxFS);
    setNumber(*f, "profile-id", f->ProfileID);
    return f;
  }
  if (enc == "av1" && video) {
    auto f = std::make_unique<FormatAV1>();
    f->Params = params;
    setNumber(*f, "level-idx", f->LevelIdx);
    setNumber(*f, "profile", f->Profile);
    setNumber(*f, "tier", f->Tier);
    return f;
  }
  if (enc == "jpeg" && video && m.ClockRate == 90000) return std::make_unique<FormatMJPEG>();
  if (enc == "mpeg4-generic" && audio) return mpeg4Generic(params, channels);
  if (enc == "mp4a-latm" && audio) return mp4aLATM(params, channels);
  if ((enc == "pcmu" || enc == "pcma") && audio) {
    auto f = std::make_unique<FormatG711>();
    f->Params = params;
    f->MULaw = enc == "pcmu";
    f->SampleRate = m.ClockRate;
    f->ChannelCount = channels;
    return f;
  }
  if ((enc == "l8" || enc == "l16" || enc == "l24") && audio) {
    auto f = std::make_unique<FormatLPCM>();
    f->Params = params;
    f->BitDepth = enc == "l8" ? 8 : enc == "l16" ? 16 : 24;
    f->SampleRate = m.ClockRate;
    f->ChannelCount = channels;
    return f;
  }
  if (enc == "opus" && audio) {
    auto f = std::make_unique<FormatOpus>();
    f->Params = params;
    if (const auto* v = param(*f, "sprop-stereo")) f->IsStereo = *v == "1";
    // stereo is consulted only if sprop-stereo has not already set the flag, so either parameter
    // equal to "1" gives two channels.
    if (const auto* v = param(*f, "stereo"); v && !f->IsStereo) f->IsStereo = *v == "1";
    f->ChannelCount = f->IsStereo ? 2 : 1;
    return f;
  }
  return nullptr;
}

}  // namespace

// The names are string literals, so the returned view stays valid for the whole run. The final
// return covers values outside the enumerators.
std::string_view CodecKindName(CodecKind kind) {
  switch (kind) {
    case CodecKind::Generic:
      return "generic";
    case CodecKind::H264:
      return "H264";
    case CodecKind::H265:
      return "H265";
    case CodecKind::VP8:
      return "VP8";
    case CodecKind::VP9:
      return "VP9";
    case CodecKind::AV1:
      return "AV1";
    case CodecKind::MJPEG:
      return "MJPEG";
    case CodecKind::MPEG4Audio:
      return "MPEG-4 audio";
    case CodecKind::G711:
      return "G711";
    case CodecKind::LPCM:
      return "LPCM";
    case CodecKind::Opus:
      return "Opus";
  }
  return "unknown";
}

std::unique_ptr<Format> NewFormat(std::string_view mediaType, uint8_t payloadType,
                                  std::string_view rtpmap, std::string_view fmtp) {
  // Payload type 0 without an rtpmap resolves to PCMU at 8000 Hz with one channel; type 97 without
  // one resolves to nothing and becomes generic with ClockRate 0.
  std::optional<RTPMap> m = rtpmap.empty() ? staticType(payloadType) : parseRTPMap(rtpmap);
  // A static type with an rtpmap that does not parse still has its static meaning.
  if (!m && payloadType < 96) m = staticType(payloadType);
  auto params = parseFMTP(fmtp);
  std::unique_ptr<Format> f;
  if (m) f = byEncoding(mediaType, *m, params);
  if (!f) {
    f = std::make_unique<FormatGeneric>();
    f->Params = std::move(params);
  }
  f->PayloadType = payloadType;
  f->RTPMap = std::string(rtpmap);
  f->FMTP = std::string(fmtp);
  if (m) {
    // The name keeps the letter case of the rtpmap. If the rtpmap text did not parse and the
    // static type stepped in, this is the static name instead.
    f->Encoding = rtpmap.empty() ? std::string() : m->Encoding;
    f->ClockRate = m->ClockRate;
  }
  return f;
}

}  // namespace rtsp
