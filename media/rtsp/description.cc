/*
 * Turns SDP text into the description used by the client. ParseSDP splits the text under the given
 * limits; each media section then becomes a Media, and each payload type on its m= line is paired
 * with its own rtpmap and fmtp values and passed to NewFormat. One bad payload type or empty
 * format list fails the whole description.
 */
#include "media/rtsp/description.h"

#include <charconv>

namespace rtsp {
namespace {

// The value of "a=<key>:<pt> <rest>" for one payload type, or empty.
std::string_view perPayloadAttribute(const SDPMedia& m, std::string_view key, std::string_view pt) {
  for (const auto& a : m.Attributes) {
    if (a.Key != key) continue;
    std::string_view v = a.Value;
    auto sp = v.find_first_of(" \t");
    // Compares the whole first word, so payload type 9 does not match "96 H264/90000". Without a
    // blank, substr takes the entire value.
    if (v.substr(0, sp) != pt) continue;
    if (sp == std::string_view::npos) return {};
    v = v.substr(sp + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return v;
  }
  return {};
}

}  // namespace

const Format* Media::FormatByPayloadType(uint8_t pt) const {
  for (const auto& f : Formats) {
    if (f->PayloadType == pt) return f.get();
  }
  return nullptr;
}

support::Result<Description> ParseDescription(std::string_view sdp, const URL& base,
                                              const SDPLimits& limits) {
  auto parsed = ParseSDP(sdp, limits);
  if (!parsed) return support::Fail(parsed.error());
  Description d;
  d.BaseURL = base;
  d.Title = parsed->Name;
  d.Medias.reserve(parsed->Media.size());
  for (const SDPMedia& sm : parsed->Media) {
    Media m;
    m.Type = sm.Type;
    if (auto c = sm.Attribute("control")) m.Control = std::string(*c);
    // Without any of these attributes the direction stays SendRecv; if several are present, the
    // last check that matches decides.
    if (sm.Attribute("sendonly")) m.Direction = MediaDirection::SendOnly;
    if (sm.Attribute("recvonly")) m.Direction = MediaDirection::RecvOnly;
    if (sm.Attribute("inactive")) m.Direction = MediaDirection::Inactive;
    if (sm.Formats.empty()) return support::Fail("media without formats");
    for (const std::string& pt : sm.Formats) {
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(pt.data(), pt.data() + pt.size(), value);
      // The pointer check refuses trailing characters such as "96x", which from_chars alone would
      // accept as 96. RTP payload types have seven bits, hence 127.
      if (ec != std::errc() || ptr != pt.data() + pt.size() || value > 127) {
        return support::Fail("invalid payload type '" + pt.substr(0, 16) + "'");
      }
      m.Formats.push_back(NewFormat(sm.Type, static_cast<uint8_t>(value),
                                    perPayloadAttribute(sm, "rtpmap", pt),
                                    perPayloadAttribute(sm, "fmtp", pt)));
    }
    d.Medias.push_back(std::move(m));
  }
  // Moved last, because the loop above still reads the parsed media.
  d.SDP = std::move(*parsed);
  return d;
}

}  // namespace rtsp
