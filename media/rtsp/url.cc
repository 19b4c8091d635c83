/*
 * ParseURL cuts the text at "://", then at the first "/" or "?", and takes credentials, host and
 * port from the part between; the remainder becomes Path unchanged. Host holds an IPv6 literal
 * without brackets and with its zone decoded, so String and HostPort put the brackets and "%25"
 * back when printing. ResolveControl builds on both halves: an absolute control goes through
 * ParseURL, while a relative one is appended to the base's path by WithPath.
 */
#include "media/rtsp/url.h"

#include <charconv>

#include "support/io.h"

namespace rtsp {
namespace {

using support::HexValue;
using support::PercentDecode;

// Percent escapes are accepted but not decoded, so the host is stored as written. Refusing ":"
// also rejects an unbracketed IPv6 address, of which the caller splits off only the last colon.
bool validHostName(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// This filters characters and does not parse the address. Letters beyond "f", "-", "_" and "%"
// pass because a zone may follow the address.
bool validIPv6(std::string_view h) {
  if (h.size() < 2) return false;
  for (char c : h) {
    bool ok = HexValue(c) >= 0 || c == ':' || c == '.' || c == '%' || c == '-' || c == '_' ||
              (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return h.find(':') != std::string_view::npos;
}

// A zone identifier (RFC 6874): "fe80::1%25eth0" in the address, "fe80::1%eth0" for the
// resolver. A "%" not followed by "25" is taken as the zone's start as it is.
support::Result<std::string> decodeZone(std::string_view host) {
  auto pct = host.find('%');
  if (pct == std::string_view::npos) return std::string(host);
  // validIPv6 accepts a colon anywhere, so "12%a:b" gets past it and is refused here, where the
  // address part needs its own colon.
  if (host.substr(0, pct).find(':') == std::string_view::npos) {
    return support::Fail("invalid URL: bad IPv6 literal");
  }
  std::string_view zone = host.substr(pct + 1);
  if (zone.starts_with("25")) zone.remove_prefix(2);
  auto decoded = PercentDecode(zone);
  if (!decoded) return support::Fail(decoded.error());
  if (decoded->empty()) return support::Fail("invalid URL: empty zone id");
  for (char c : *decoded) {  // the characters of interface names, which need no escape again
    // Leaving "%" out means the result has exactly one, the zone separator, which bracketed relies
    // on to encode it again.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return support::Fail("invalid URL: bad zone id");
  }
  return std::string(host.substr(0, pct + 1)) + *decoded;
}

// The bracketed literal as it is written in an address, zone "%" encoded again.
std::string bracketed(std::string_view host) {
  std::string out = "[";
  for (char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out + "]";
}

}  // namespace

// The port is present even when the URL did not give one, unlike in String.
std::string URL::HostPort() const {
  std::string out = IsIPv6Literal() ? bracketed(Host) : Host;
  out += ":" + std::to_string(Port);
  return out;
}

// Credentials are left out, so parsing the result again yields a URL without them.
std::string URL::String() const {
  std::string out = Scheme + "://";
  out += IsIPv6Literal() ? bracketed(Host) : Host;
  if (PortGiven) out += ":" + std::to_string(Port);
  out += Path;
  return out;
}

URL URL::WithPath(std::string path) const {
  URL u = *this;
  u.Path = std::move(path);
  return u;
}

support::Result<URL> ParseURL(std::string_view text) {
  if (text.size() > kMaxURLLength) return support::Fail("URL too long");
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return support::Fail("invalid URL: missing scheme");
  std::string scheme(text.substr(0, sep));
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "rtsp" && scheme != "rtsps") {
    return support::Fail("unsupported scheme '" + scheme + "'");
  }
  u.Scheme = scheme;
  u.Port = u.IsTLS() ? kDefaultTLSPort : kDefaultPort;
  std::string_view rest = text.substr(sep + 3);

  auto pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  if (pathAt != std::string_view::npos) u.Path = std::string(rest.substr(pathAt));

  // The last "@" ends the credentials: a password may carry a raw "@" that cameras accept.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon separates the two, so "u:p:q" is user "u" with password "p:q". Decoding
    // comes after the split, which lets an encoded colon be part of the user name.
    auto colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return support::Fail(user.error());
    u.User = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(userinfo.substr(colon + 1));
      if (!pass) return support::Fail(pass.error());
      u.Password = std::move(*pass);
    }
    u.HasCredentials = true;
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return support::Fail("invalid URL: unclosed IPv6 literal");
    std::string_view host = authority.substr(1, close - 1);
    if (!validIPv6(host)) return support::Fail("invalid URL: bad IPv6 literal");
    auto decoded = decodeZone(host);
    if (!decoded) return support::Fail(decoded.error());
    u.Host = std::move(*decoded);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return support::Fail("invalid URL: junk after IPv6 literal");
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    if (!validHostName(host)) return support::Fail("invalid URL: bad host");
    u.Host = std::string(host);
  }
  // hasPort tells "cam:" from "cam": the first has an empty port and is an error, the second keeps
  // the scheme's default.
  if (hasPort) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The end pointer check refuses trailing text such as "554x". Parsing into an unsigned lets
    // 65536 reach the range check instead of being cut to 16 bits.
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() ||
        value == 0 || value > 65535) {
      return support::Fail("invalid URL: bad port");
    }
    u.Port = static_cast<uint16_t>(value);
    u.PortGiven = true;
  }
  // A lenient zone ("%lo") is printed "%25lo": what could not be printed within the limit
  // could not be read back either.
  if (u.Host.find('%') != std::string::npos && u.String().size() > kMaxURLLength) {
    return support::Fail("URL too long");
  }
  return u;
}

support::Result<URL> ResolveControl(const URL& base, std::string_view control) {
  if (control.empty() || control == "*") return base;
  auto lower = [](std::string_view s, size_t n) {
    std::string out(s.substr(0, n));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // The comparison ignores case. An absolute control replaces the base entirely, including its
  // credentials, whereas a relative one keeps them.
  if (lower(control, 7) == "rtsp://" || lower(control, 8) == "rtsps://") return ParseURL(control);
  if (control.size() > kMaxURLLength) return support::Fail("URL too long");
  std::string path = base.Path;
  // Appended after any query of the base, as cameras with query addresses expect.
  if (path.empty() || path.back() != '/') path += '/';
  // A leading slash does not restart at the root: "/live" with "/track1" gives "/live/track1". The
  // control is not empty here, so front() is valid.
  if (control.front() == '/') control.remove_prefix(1);
  path += control;
  return base.WithPath(std::move(path));
}

}  // namespace rtsp
