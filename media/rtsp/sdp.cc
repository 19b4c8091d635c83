/*
 * Sorts the lines of a session description into one session and its media sections. Position
 * decides the owner: i=, c= and a= lines belong to the session until the first m= line, then to
 * the latest media. Values are copied into strings, so the result does not depend on the input
 * buffer. The first malformed line or exceeded limit fails the whole parse, and nothing partial is
 * returned.
 */
#include "media/rtsp/sdp.h"

#include <cctype>
#include <charconv>

namespace rtsp {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // "\r" is stripped only at the end: ParseSDP cuts at "\n", so a "\r\n" ending leaves it there.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    // Runs of spaces yield no empty fields, so the indexes in parseMediaLine hold however the line
    // is spaced.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

support::Status addAttribute(std::vector<SDPAttribute>& to, std::string_view value,
                             const SDPLimits& limits) {
  if (to.size() >= limits.MaxAttributesPerSection) return support::Fail("too many SDP attributes");
  auto colon = value.find(':');
  SDPAttribute a;
  a.Key = std::string(trim(value.substr(0, colon)));
  if (colon != std::string_view::npos) a.Value = std::string(trim(value.substr(colon + 1)));
  to.push_back(std::move(a));
  return {};
}

support::Result<SDPMedia> parseMediaLine(std::string_view value, const SDPLimits& limits) {
  // m=<media> <port>[/<number of ports>] <proto> <fmt> ... (RFC 4566 section 5.14)
  auto f = fields(value);
  // Formats may be missing; type, port and protocol may not.
  if (f.size() < 3) return support::Fail("invalid SDP media line");
  SDPMedia m;
  m.Type = std::string(f[0]);
  std::string_view port = f[1].substr(0, f[1].find('/'));
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The ptr check rejects trailing text such as "50x"; "5000/2" has already been cut to "5000". An
  // empty port fails through ec.
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return support::Fail("invalid SDP media port");
  }
  m.Port = static_cast<uint16_t>(p);
  m.Proto = std::string(f[2]);
  if (f.size() - 3 > limits.MaxFormatsPerMedia) return support::Fail("too many SDP formats");
  for (size_t i = 3; i < f.size(); ++i) m.Formats.emplace_back(f[i]);
  return m;
}

}  // namespace

std::optional<std::string_view> SDPMedia::Attribute(std::string_view key) const {
  for (const auto& a : Attributes) {
    // The view points into this media's own string, so it is valid only while that attribute lives
    // unchanged.
    if (a.Key == key) return std::string_view(a.Value);
  }
  return std::nullopt;
}

std::optional<std::string_view> SDPSession::Attribute(std::string_view key) const {
  for (const auto& a : Attributes) {
    if (a.Key == key) return std::string_view(a.Value);
  }
  return std::nullopt;
}

support::Result<SDPSession> ParseSDP(std::string_view text, const SDPLimits& limits) {
  if (text.size() > limits.MaxSize) return support::Fail("SDP too large");
  SDPSession s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without "\n" is still read: npos as the length takes the rest of the text.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = trim(line);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0]))) {
      return support::Fail("invalid SDP line");
    }
    char type = line[0];
    std::string_view value = trim(line.substr(2));
    // Looked up again for each line, because push_back on Media may move the elements and leave an
    // older pointer dangling.
    SDPMedia* media = s.Media.empty() ? nullptr : &s.Media.back();
    switch (type) {
      case 'v':
        s.Version = std::string(value);
        break;
      case 'o':
        s.Origin = std::string(value);
        break;
      case 's':
        s.Name = std::string(value);
        break;
      case 'i':
        if (media) {
          media->Title = std::string(value);
        } else {
          s.Info = std::string(value);
        }
        break;
      case 'c':
        if (media) {
          media->Connection = std::string(value);
        } else {
          s.Connection = std::string(value);
        }
        break;
      case 'a': {
        auto st = addAttribute(media ? media->Attributes : s.Attributes, value, limits);
        if (!st) return support::Fail(st.error());
        break;
      }
      case 'm': {
        if (s.Media.size() >= limits.MaxMedia) return support::Fail("too many SDP media");
        auto m = parseMediaLine(value, limits);
        if (!m) return support::Fail(m.error());
        s.Media.push_back(std::move(*m));
        break;
      }
      default:
        break;
    }
  }
  return s;
}

}  // namespace rtsp
