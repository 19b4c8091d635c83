#include "support/log/mask.h"

#include "support/io.h"

#include <array>

namespace support::log {
namespace {

bool EndsValue(char c) {
  return c == '&' || c == ';' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         c == '"' || c == '\'';
}

bool StartsParam(char c) { return c == '?' || c == '&' || c == ';' || EndsValue(c); }

// "scheme://user:password@host" -> "scheme://user:xxxxx@host". The last "@" of the address
// ends the user part even when a password holds a raw "/" or "@", so no piece of it leaks.
std::string MaskUserinfo(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t auth = sep + 3;
    size_t end = auth;
    while (end < text.size() && !EndsValue(text[end])) ++end;
    std::string_view address = text.substr(auth, end - auth);
    out.append(text.substr(pos, auth - pos));
    size_t at = address.rfind('@');
    size_t colon = at == std::string_view::npos ? at : address.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(address.substr(0, colon + 1)).append(kPasswordMask).append(address.substr(at));
    } else {
      out.append(address);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// password=..., pwd=..., passwd=... in queries and paths, and Authorization header values.
std::string MaskParams(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kKeys = {"password=", "passwd=", "pwd="};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    if (i == 0 || StartsParam(text[i - 1]) || text[i - 1] == '/') {
      for (std::string_view key : kKeys) {
        if (support::EqualsNoCase(text.substr(i, key.size()), key)) {
          out.append(text.substr(i, key.size())).append(kPasswordMask);
          i += key.size();
          while (i < text.size() && !EndsValue(text[i])) ++i;
          masked = true;
          break;
        }
      }
      constexpr std::string_view kAuth = "authorization:";
      if (!masked && support::EqualsNoCase(text.substr(i, kAuth.size()), kAuth)) {
        // Keep the scheme name, hide the credentials that follow it.
        size_t j = i + kAuth.size();
        while (j < text.size() && text[j] == ' ') ++j;
        while (j < text.size() && !EndsValue(text[j])) ++j;
        out.append(text.substr(i, j - i));
        size_t eol = j;
        while (eol < text.size() && text[eol] != '\r' && text[eol] != '\n') ++eol;
        if (eol > j) out.append(" ").append(kPasswordMask);
        i = eol;
        masked = true;
      }
    }
    if (!masked) out += text[i++];
  }
  return out;
}

}  // namespace

std::string MaskPasswords(std::string_view text) { return MaskParams(MaskUserinfo(text)); }

}  // namespace support::log
