// RTSP addresses (RFC 7826 section 18.2): rtsp:// and rtsps:// with optional user:password@,
// a host name, IPv4 address or [IPv6] literal, an optional port, and a path kept verbatim.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace rtsp {

inline constexpr uint16_t kDefaultPort = 554;
inline constexpr uint16_t kDefaultTLSPort = 322;
// Longer addresses are refused before any copy is made.
inline constexpr size_t kMaxURLLength = 4096;

struct URL {
  std::string Scheme;  // "rtsp" or "rtsps"
  bool HasCredentials = false;
  std::string User;      // percent-decoded
  std::string Password;  // percent-decoded
  std::string Host;      // without brackets for IPv6; a zone id decoded ("fe80::1%eth0")
  uint16_t Port = kDefaultPort;
  bool PortGiven = false;
  std::string Path;  // from the first "/" (or "?") on, query included, verbatim; may be empty

  bool IsTLS() const { return Scheme == "rtsps"; }
  bool IsIPv6Literal() const { return Host.find(':') != std::string::npos; }
  // "host:port" with brackets around an IPv6 literal (its zone id encoded as in an address).
  std::string HostPort() const;
  // The address as it goes on the wire: never with credentials, port only if it was given.
  std::string String() const;
  // Same address with the path replaced; used for redirects and control URLs.
  URL WithPath(std::string path) const;
};

[[nodiscard]] support::Result<URL> ParseURL(std::string_view text);

// Resolves an SDP "a=control:" value against a base address (RFC 7826 appendix C.1.1):
// an absolute rtsp(s):// URL stands alone, "*" or an empty value is the base itself, and any
// other value is appended to the base, with a "/" between them if the base has none.
[[nodiscard]] support::Result<URL> ResolveControl(const URL& base, std::string_view control);

}  // namespace rtsp
