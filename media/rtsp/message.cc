/*
 * Turns the bytes of an RTSP connection into requests, responses and interleaved frames, and turns
 * messages back into text. ParseFrame works on the bytes received so far and has three outcomes:
 * an error, an empty optional when more bytes are needed, or a frame with the number of bytes it
 * used. It keeps no state between calls, so an incomplete message is parsed again from its start
 * next time. The header parsers further down take a value that ParseFrame has already split off
 * and trimmed.
 */
#include "media/rtsp/message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace rtsp {
namespace {

// ASCII only and independent of the locale, unlike std::tolower.
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The whole text must be the number: "12x", " 12", "+12" and values too large for T all fail. out
// may have been written even when the result is false, as with "12x".
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

// Splits off one line ending in "\n" (an optional "\r" before it is dropped).
struct Line {
  // A view into the caller's buffer, without the line end.
  std::string_view Text;
  // Offset in the buffer just past the "\n".
  size_t Next = 0;
};

// An empty optional means the line end has not arrived yet, which is not an error.
support::Result<std::optional<Line>> nextLine(std::string_view buf, size_t from,
                                              const Limits& limits) {
  auto nl = buf.find('\n', from);
  if (nl == std::string_view::npos) {
    // The limit also applies to an unfinished line, so a peer that sends no line end gets an error
    // instead of growing the buffer without bound.
    if (buf.size() - from > limits.MaxLineLength) return support::Fail("RTSP line too long");
    return std::optional<Line>();
  }
  if (nl - from > limits.MaxLineLength) return support::Fail("RTSP line too long");
  std::string_view text = buf.substr(from, nl - from);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::optional<Line>(Line{text, nl + 1});
}

// Writes the headers in stored order, the blank line and the body. Content-Length is added only
// for a non-empty body without one; a length set by the caller is written as it stands.
std::string renderHeaders(const Headers& h, std::string_view body) {
  std::string out;
  bool hasLength = false;
  for (const auto& [name, value] : h.Entries()) {
    if (EqualFold(name, "Content-Length")) hasLength = true;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!body.empty() && !hasLength) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

// Reads "a-b" or a lone "a", which stands for a and the port after it: "5000" gives 5000 and 5001.
bool parsePortPair(std::string_view v, std::pair<uint16_t, uint16_t>& out) {
  auto dash = v.find('-');
  unsigned a = 0, b = 0;
  // Without a dash, substr(0, npos) is the whole text. Parsing into unsigned lets the range check
  // see values above 65535.
  if (!parseNumber(v.substr(0, dash), a) || a > 65535) return false;
  if (dash == std::string_view::npos) {
    b = a + 1;
  } else if (!parseNumber(v.substr(dash + 1), b) || b > 65535) {
    return false;
  }
  out = {static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
  return true;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs only and returns a view into the same text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first match wins. The view points into the stored entry, so it must not be used after the
// headers change.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFold(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (EqualFold(n, name)) out.emplace_back(v);
  }
  return out;
}

// Replaces the first match in place, keeping its position and the spelling of its name, and
// removes later duplicates so that one entry is left.
void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return EqualFold(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  size_t keep = static_cast<size_t>(it - entries_.begin());
  // Runs from the back so that an erase does not shift entries still to be visited. With five
  // entries and keep at 1 it visits 4, 3 and 2.
  for (size_t i = entries_.size(); i-- > keep + 1;) {
    if (EqualFold(entries_[i].first, name)) entries_.erase(entries_.begin() + static_cast<long>(i));
  }
}

// Joins a folded line to the newest header with one space; without a header it does nothing.
void Headers::AppendToLast(std::string_view text) {
  if (entries_.empty()) return;
  entries_.back().second.append(" ").append(text);
}

void Headers::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

std::string Request::Render() const {
  std::string out = Method + " " + URI + " RTSP/1.0\r\n";
  out += renderHeaders(Header, Body);
  return out;
}

std::string Response::Render() const {
  std::string out = "RTSP/1.0 " + std::to_string(StatusCode) + " " + Reason + "\r\n";
  out += renderHeaders(Header, Body);
  return out;
}

size_t MaxFrameSize(const Limits& limits) {
  // The two extra lines are the start line and the blank line, and the two bytes per line are its
  // "\r\n".
  size_t header = (limits.MaxLineLength + 2) * (limits.MaxHeaderCount + 2);
  // An interleaved frame has a four-byte header and a 16-bit length, so it can reach 65539 bytes
  // whatever the limits say.
  return std::max<size_t>(header + limits.MaxBodyLength, 4 + 65535);
}

// ParseFrame does not skip blank lines itself and would refuse one as an invalid request line, so
// they have to be dropped before the call.
size_t EmptyLinesAt(std::string_view buf) {
  size_t n = 0;
  while (n < buf.size() && (buf[n] == '\r' || buf[n] == '\n')) ++n;
  return n;
}

support::Result<std::optional<ParsedFrame>> ParseFrame(std::string_view buf, const Limits& limits) {
  using Out = std::optional<ParsedFrame>;
  if (buf.empty()) return Out();
  // Interleaved data: '$', a channel byte, a two-byte big-endian length, then the payload. Length
  // bytes 0x01 0x02 mean 258.
  if (buf[0] == '$') {
    if (buf.size() < 4) return Out();
    // The casts keep bytes from 0x80 up from being sign-extended into a wrong length.
    size_t length = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
    if (buf.size() < 4 + length) return Out();
    return Out(ParsedFrame{InterleavedFrame{static_cast<uint8_t>(buf[1]), buf.substr(4, length)},
                           4 + length});
  }

  auto first = nextLine(buf, 0, limits);
  if (!first) return support::Fail(first.error());
  if (!*first) {
    // Refuse garbage early instead of waiting for a line end that may never come.
    std::string_view head = buf.substr(0, 5);
    // A partial "RT" may still become a status line, and a token such as "OPTIO" a request. A
    // control byte in the first word can be neither.
    if (!std::string_view("RTSP/").starts_with(head) && !isToken(buf.substr(0, buf.find(' ')))) {
      return support::Fail("invalid RTSP message start");
    }
    return Out();
  }
  std::string_view startLine = (*first)->Text;
  size_t pos = (*first)->Next;

  // The start line: "RTSP/1.0 200 OK" or "METHOD uri RTSP/1.0".
  Frame frame;
  if (startLine.starts_with("RTSP/")) {
    Response r;
    auto sp1 = startLine.find(' ');
    // What follows "RTSP/" up to the first space is not examined.
    if (sp1 == std::string_view::npos) return support::Fail("invalid RTSP status line");
    std::string_view rest = startLine.substr(sp1 + 1);
    auto sp2 = rest.find(' ');
    int code = 0;
    if (!parseNumber(rest.substr(0, sp2), code) || code < 100 || code > 999) {
      return support::Fail("invalid RTSP status code");
    }
    r.StatusCode = code;
    // The reason phrase is optional: "RTSP/1.0 200" is accepted too.
    if (sp2 != std::string_view::npos) r.Reason = std::string(rest.substr(sp2 + 1));
    frame = std::move(r);
  } else {
    // Method and version are cut at the first and last space, so a URI with spaces stays whole:
    // "SETUP /a b RTSP/1.0" gives "/a b". Equal positions mean that one of the three parts is
    // missing.
    auto sp1 = startLine.find(' ');
    auto sp2 = startLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || !isToken(startLine.substr(0, sp1)) ||
        !startLine.substr(sp2 + 1).starts_with("RTSP/")) {
      return support::Fail("invalid RTSP request line");
    }
    Request r;
    r.Method = std::string(startLine.substr(0, sp1));
    r.URI = std::string(startLine.substr(sp1 + 1, sp2 - sp1 - 1));
    frame = std::move(r);
  }
  // Refers into the variant, so frame must not be assigned again while headers is in use.
  Headers& headers = std::holds_alternative<Response>(frame) ? std::get<Response>(frame).Header
                                                             : std::get<Request>(frame).Header;

  for (;;) {
    auto line = nextLine(buf, pos, limits);
    if (!line) return support::Fail(line.error());
    // The headers read so far are dropped; the next call starts over with more bytes.
    if (!*line) return Out();
    pos = (*line)->Next;
    std::string_view text = (*line)->Text;
    if (text.empty()) break;
    if (text.front() == ' ' || text.front() == '\t') {
      // Folded continuation of the previous header (RFC 2326 section 4.2 via RFC 822).
      if (headers.Size() == 0) return support::Fail("invalid RTSP header continuation");
      // Continuation lines do not count as headers, so the joined value is held to the line limit
      // instead.
      if (headers.Entries().back().second.size() + text.size() > limits.MaxLineLength) {
        return support::Fail("RTSP header too long");
      }
      headers.AppendToLast(TrimSpace(text));
      continue;
    }
    // Checked before adding, so exactly MaxHeaderCount headers are still accepted.
    if (headers.Size() >= limits.MaxHeaderCount) return support::Fail("too many RTSP headers");
    auto colon = text.find(':');
    // The first colon separates, so a value may contain more of them. The name is trimmed before
    // the test, which lets "CSeq : 1" through.
    if (colon == std::string_view::npos || !isToken(TrimSpace(text.substr(0, colon)))) {
      return support::Fail("invalid RTSP header");
    }
    headers.Add(std::string(TrimSpace(text.substr(0, colon))),
                std::string(TrimSpace(text.substr(colon + 1))));
  }

  // Without Content-Length the message has no body.
  size_t length = 0;
  if (auto cl = headers.Get("Content-Length")) {
    if (!parseNumber(*cl, length)) return support::Fail("invalid Content-Length");
    // Tested before waiting for the body, so an oversized one is refused as soon as the headers
    // are complete.
    if (length > limits.MaxBodyLength) return support::Fail("RTSP body too long");
  }
  // pos is at most buf.size(), so the subtraction cannot wrap.
  if (buf.size() - pos < length) return Out();
  std::string body(buf.substr(pos, length));
  // Just one of the two branches matches the variant, so body is moved once.
  if (auto* r = std::get_if<Response>(&frame)) r->Body = std::move(body);
  if (auto* r = std::get_if<Request>(&frame)) r->Body = std::move(body);
  return Out(ParsedFrame{std::move(frame), pos + length});
}

// Splits "abc;timeout=60" into the ID "abc" and 60 seconds. Other parameters are ignored, and
// without a timeout the field keeps its default.
support::Result<SessionHeader> ParseSessionHeader(std::string_view value) {
  SessionHeader out;
  auto semi = value.find(';');
  out.ID = std::string(TrimSpace(value.substr(0, semi)));
  if (out.ID.empty()) return support::Fail("invalid Session header");
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    semi = value.find(';');
    std::string_view param = TrimSpace(value.substr(0, semi));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && EqualFold(TrimSpace(param.substr(0, eq)), "timeout")) {
      unsigned t = 0;
      // An unreadable timeout fails the whole header instead of falling back to the default.
      if (!parseNumber(TrimSpace(param.substr(eq + 1)), t)) {
        return support::Fail("invalid Session timeout");
      }
      out.TimeoutSeconds = t;
    }
  }
  return out;
}

// Addresses may themselves contain ',' and ';', so entries are split only before "url=", and
// parameters are peeled off from the end.
std::vector<RTPInfoEntry> ParseRTPInfo(std::string_view value) {
  // Where the next entry starts: a ',' followed (after spaces) by "url=".
  auto nextEntry = [](std::string_view v, size_t from) {
    for (size_t at = v.find(',', from); at != std::string_view::npos; at = v.find(',', at + 1)) {
      std::string_view rest = TrimSpace(v.substr(at + 1));
      if (rest.size() >= 4 && EqualFold(rest.substr(0, 4), "url=")) return at;
    }
    return std::string_view::npos;
  };
  std::vector<RTPInfoEntry> out;
  // An end of npos sets start to size() + 1, which ends the loop after the last entry.
  for (size_t start = 0; start <= value.size();) {
    size_t end = nextEntry(value, start);
    std::string_view entry = TrimSpace(value.substr(start, end - start));
    start = end == std::string_view::npos ? value.size() + 1 : end + 1;
    RTPInfoEntry e;
    std::string_view url = entry;
    // Parameters from the back: each ';' that starts a known one ends the address there.
    for (size_t semi = entry.rfind(';'); semi != std::string_view::npos;
         semi = semi == 0 ? std::string_view::npos : entry.rfind(';', semi - 1)) {
      // Reaches to the end of the entry, so the value is cut at the next ';' below. In
      // "url=/a;b=1;seq=5;rtptime=9" the parameters rtptime and seq are taken, b is unknown, and
      // the address stays "/a;b=1".
      std::string_view param = TrimSpace(entry.substr(semi + 1));
      auto eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = TrimSpace(param.substr(0, eq));
      std::string_view val = TrimSpace(param.substr(eq + 1, param.find(';') - eq - 1));
      if (EqualFold(key, "seq")) {
        uint16_t v = 0;
        // An unreadable or too large number leaves the field unset, but the parameter is still cut
        // from the address.
        if (parseNumber(val, v)) e.Seq = v;
      } else if (EqualFold(key, "rtptime")) {
        uint32_t v = 0;
        if (parseNumber(val, v)) e.RTPTime = v;
      } else {
        continue;
      }
      url = entry.substr(0, semi);
    }
    url = TrimSpace(url);
    // An entry without an address is skipped and the others are kept.
    if (url.size() < 4 || !EqualFold(url.substr(0, 4), "url=")) continue;
    e.URL = std::string(TrimSpace(url.substr(4)));
    out.push_back(std::move(e));
  }
  return out;
}

support::Result<TransportHeader> ParseTransportHeader(std::string_view value) {
  TransportHeader out;
  // Only the first transport of a list is the server's choice.
  value = value.substr(0, value.find(','));
  bool first = true;
  // The first pass runs even for an empty value, so that it is refused by the protocol check.
  while (!value.empty() || first) {
    auto semi = value.find(';');
    std::string_view part = TrimSpace(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    if (first) {
      first = false;
      // Tokens are case-insensitive (RFC 2326 section 12.39); the profile is kept upper case.
      out.TCP = EqualFold(part, "RTP/AVP/TCP");
      if (!out.TCP && !EqualFold(part, "RTP/AVP") && !EqualFold(part, "RTP/AVP/UDP")) {
        return support::Fail("invalid Transport header");
      }
      out.Protocol.clear();
      for (char ch : part)
        out.Protocol += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      continue;
    }
    // Flags such as "multicast" have no '=': the whole part is the key and the value is empty.
    // Unknown keys are ignored.
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (EqualFold(key, "multicast")) {
      out.Multicast = true;
    } else if (EqualFold(key, "client_port")) {
      std::pair<uint16_t, uint16_t> p;
      if (!parsePortPair(val, p)) return support::Fail("invalid Transport client_port");
      out.ClientPorts = p;
    } else if (EqualFold(key, "server_port")) {
      std::pair<uint16_t, uint16_t> p;
      if (!parsePortPair(val, p)) return support::Fail("invalid Transport server_port");
      out.ServerPorts = p;
    } else if (EqualFold(key, "interleaved")) {
      std::pair<uint16_t, uint16_t> p;
      // These are channel numbers, which have one byte in an interleaved frame. A lone "2" means
      // channels 2 and 3.
      if (!parsePortPair(val, p) || p.first > 255 || p.second > 255) {
        return support::Fail("invalid Transport interleaved");
      }
      out.Interleaved = std::pair<uint8_t, uint8_t>(static_cast<uint8_t>(p.first),
                                                    static_cast<uint8_t>(p.second));
    } else if (EqualFold(key, "source")) {
      out.Source = std::string(val);
    } else if (EqualFold(key, "ssrc")) {
      uint32_t ssrc = 0;
      // Read as hexadecimal, which parseNumber does not do: "1A2B" gives 6699. An unreadable value
      // leaves SSRC unset and does not fail the header.
      auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), ssrc, 16);
      if (ec == std::errc() && ptr == val.data() + val.size()) out.SSRC = ssrc;
    }
  }
  return out;
}

// Splits the list at commas, keeps the spelling and drops empty items: "OPTIONS, , PLAY" gives two
// names.
std::vector<std::string> ParsePublicHeader(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view m = TrimSpace(value.substr(0, comma));
    if (!m.empty()) out.emplace_back(m);
    // Needed for the loop to end: npos + 1 is 0, so substr would return the same text again.
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  return out;
}

}  // namespace rtsp
