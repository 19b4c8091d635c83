#include "writer/internal/ingest/session/names.h"

#include <optional>

#include "media/rtsp/url.h"
#include "support/io.h"
#include "support/log/mask.h"
#include "support/log/utf8.h"

namespace writer::ingest::session {
namespace {

using support::log::kPasswordMask;
using support::log::MaskPasswords;

constexpr std::string_view kFallback = "camera";

bool IsSecretKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"password", "pwd",      "passwd", "pass",
                                               "user",     "username", "token",  "key",
                                               "auth",     "secret",   "sig",    "signature"};
  for (std::string_view k : kKeys) {
    if (support::EqualsNoCase(key, k)) return true;
  }
  return false;
}

// The byte length of the well-formed UTF-8 sequence at s[i] when it encodes a printable
// character, else 0.
size_t PrintableAt(std::string_view s, size_t i) {
  auto ch = support::log::DecodeUtf8(s, i);
  return ch.Size == 0 || support::log::IsControl(ch.Code) ? 0 : ch.Size;
}

// "/" and every byte that is not part of a printable character become "-"; cut to the limit.
std::string Clean(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = PrintableAt(s, i);
    size_t take = n == 0 ? 1 : n;
    if (out.size() + take > kMaxCameraName) break;
    if (n == 0 || s[i] == '/') {
      out += '-';
    } else {
      out.append(s.substr(i, n));
    }
    i += take;
  }
  return out;
}

bool Usable(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// A query or fragment (starting with "?" or "#") with the values of parameters that carry
// secrets hidden.
std::string MaskQuery(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size();) {
    size_t end = q.find_first_of("?&;#", i + 1);
    if (end == std::string_view::npos) end = q.size();
    std::string_view param = q.substr(i + 1, end - i - 1);
    out += q[i];
    auto eq = param.find('=');
    if (eq != std::string_view::npos && IsSecretKey(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append(kPasswordMask);
    } else {
      out.append(param);
    }
    i = end;
  }
  return out;
}

// The path (from its first "/", "?" or "#" on) split at its query.
struct PathParts {
  std::string_view Segments, Query;
};
PathParts Split(std::string_view path) {
  size_t q = path.find_first_of("?#");
  if (q == std::string_view::npos) return {path, {}};
  return {path.substr(0, q), path.substr(q)};
}

// The last usable segment of a path, with the query when it follows that segment directly.
std::optional<std::string> FromPath(std::string_view path) {
  auto [segments, query] = Split(path);
  bool last = true;
  while (!segments.empty()) {
    size_t slash = segments.rfind('/');
    std::string_view seg = slash == std::string_view::npos ? segments : segments.substr(slash + 1);
    segments = slash == std::string_view::npos ? std::string_view() : segments.substr(0, slash);
    if (Usable(seg)) {
      std::string name = Clean(MaskPasswords(std::string(seg) + (last ? MaskQuery(query) : "")));
      if (Usable(name)) return name;
    }
    last = false;
  }
  return std::nullopt;
}

// Host, and port when given, in characters a directory name can hold.
std::string HostName(const rtsp::URL& u) {
  std::string host = u.Host + (u.PortGiven ? "-" + std::to_string(u.Port) : "");
  for (char& c : host) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
    if (!keep) c = '-';
  }
  return Clean(host);
}

// What can be read of an address that does not parse: never anything before its last "@".
std::string Unparsed(std::string_view link) {
  size_t sep = link.find("://");
  std::string_view rest = sep == std::string_view::npos ? link : link.substr(sep + 3);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (sep != std::string_view::npos) {  // the host comes first; only the path may name
    auto p = rest.find_first_of("/?#");
    rest = p == std::string_view::npos ? std::string_view() : rest.substr(p);
  }
  return FromPath(rest).value_or(std::string(kFallback));
}

// The address as the parser reads it, unless an "@" follows its authority: then either the
// password holds a raw "/" or "?" (and the parser took part of it for the host and path) or the
// path holds an "@"; only what follows the last "@" is safe to name from.
std::optional<rtsp::URL> Parsed(std::string_view link) {
  auto url = rtsp::ParseURL(link);
  if (!url) return std::nullopt;
  std::string_view rest = link.substr(link.find("://") + 3);
  size_t authEnd = rest.find_first_of("/?");
  if (authEnd != std::string_view::npos && rest.find('@', authEnd) != std::string_view::npos) {
    return std::nullopt;
  }
  return *url;
}

}  // namespace

std::string LastPartURI(std::string_view link) {
  auto url = Parsed(link);
  if (!url) return Unparsed(link);
  if (auto name = FromPath(url->Path)) return *name;
  std::string host = HostName(*url);
  return Usable(host) ? host : std::string(kFallback);
}

std::string HostLastPartName(std::string_view link) {
  std::string last = LastPartURI(link);
  auto url = Parsed(link);
  if (!url) return last;
  std::string host = HostName(*url);
  return host == last ? last : Clean(host + "-" + last);
}

std::string FullPathName(std::string_view link) {
  auto url = Parsed(link);
  if (!url) return LastPartURI(link);
  auto [segments, query] = Split(url->Path);
  std::string name =
      Clean(MaskPasswords(HostName(*url) + std::string(segments) + MaskQuery(query)));
  return Usable(name) ? name : LastPartURI(link);
}

std::string SafeName(std::string_view text) {
  std::string name = Clean(MaskPasswords(text));
  return Usable(name) ? name : std::string(kFallback);
}

}  // namespace writer::ingest::session
