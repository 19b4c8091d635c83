#include "support/log/mask.h"

#include <array>

#include "support/io.h"

namespace support::log {
namespace {

constexpr size_t npos = std::string_view::npos;

bool EndsValue(char c) {
  return c == '&' || c == ';' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         c == '"' || c == '\'';
}

bool StartsParam(char c) { return c == '?' || c == '&' || c == ';' || EndsValue(c); }

// Characters after which a new address may begin inside the text of another.
bool Boundary(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '(' ||
         c == '<' || c == '[' || c == '=' || c == ',';
}

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where the address whose authority begins at from can end at the latest: at a line break of a
// request ("\r\n"), or where a scheme that follows a boundary starts another address. A "://"
// without a boundary before its scheme belongs to this address (a password may hold one).
// next is set to the "://" found there, or npos.
size_t AddressEnd(std::string_view text, size_t from, size_t& next) {
  size_t line = text.find("\r\n", from);
  if (line == npos) line = text.size();
  for (size_t sep = text.find("://", from); sep != npos && sep < line;
       sep = text.find("://", sep + 1)) {
    size_t scheme = sep;
    while (scheme > from && SchemeChar(text[scheme - 1])) --scheme;
    if (scheme < sep && scheme > from && Boundary(text[scheme - 1])) {
      next = sep;
      return scheme;
    }
  }
  next = npos;
  return line;
}

// Whether what follows an "@" can be a host: a name or bracketed literal, then an optional
// ":" with digits, then anything a host does not hold.
bool HostFollows(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '[') {
    i = s.find(']');
    if (i == npos) return false;
    ++i;
  } else {
    while (i < s.size() && (SchemeChar(s[i]) || s[i] == '_' || s[i] == '~' || s[i] == '%')) ++i;
  }
  if (i < s.size() && s[i] == ':') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i == s.size() ||
           !(SchemeChar(s[i]) || s[i] == '_' || s[i] == '~' || s[i] == '%' || s[i] == ':');
  }
  return true;
}

// "user:password@" in text without a scheme, where blanks, quotes, brackets and separators
// bound the form.
std::string MaskBare(std::string_view text) {
  auto bounds = [](char c) {
    return Boundary(c) || c == ')' || c == '>' || c == ']' || c == '/' || c == '?' || c == '&' ||
           c == ';' || c == '{' || c == '}';
  };
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find('@'); at != npos; at = text.find('@', pos)) {
    size_t start = at;
    while (start > pos && !bounds(text[start - 1])) --start;
    size_t end = at;  // the form ends at the last "@" before the next bound
    while (end + 1 < text.size() && !bounds(text[end + 1])) {
      if (text[++end] == '@') at = end;
    }
    size_t colon = text.substr(start, at - start).find(':');
    if (colon == npos) {
      out.append(text.substr(pos, at + 1 - pos));
    } else {
      out.append(text.substr(pos, start + colon + 1 - pos)).append(kPasswordMask).append("@");
    }
    pos = at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// "scheme://user:password@host" -> "scheme://user:xxxxx@host". The user part is found by the
// address's structure: it runs to the last "@" of the address, whatever characters the
// password holds, so no piece of it leaks.
std::string MaskUserinfo(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find("://", pos);
    if (sep == npos) break;
    size_t auth = sep + 3;
    out.append(MaskBare(text.substr(pos, auth - pos)));
    size_t next = npos;
    size_t end = AddressEnd(text, auth, next);
    size_t at = text.substr(auth, end - auth).rfind('@');
    // A region that may hold a password (a ":") but whose user part holds none, or whose last
    // "@" is followed by no host, ran into a "://" of the password: the address goes on.
    while (next != npos) {
      std::string_view head = text.substr(auth, end - auth);
      bool userHasColon = at != npos && head.substr(0, at).find(':') != npos;
      if (head.find(':') == npos || (userHasColon && HostFollows(head.substr(at + 1)))) break;
      end = AddressEnd(text, next + 3, next);
      at = text.substr(auth, end - auth).rfind('@');
    }
    if (at == npos) {
      pos = auth;
      continue;
    }
    std::string_view user = text.substr(auth, at);
    size_t colon = user.find(':');
    if (colon == npos) {
      out.append(user).append("@");
    } else {
      out.append(user.substr(0, colon + 1)).append(kPasswordMask).append("@");
    }
    pos = auth + at + 1;
  }
  out.append(MaskBare(text.substr(pos)));
  return out;
}

// The values of password-like parameters in queries and paths, and Authorization header values.
std::string MaskParams(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "password=", "passwd=", "pwd=",    "pass=", "token=",
      "key=",      "auth=",   "secret=", "sig=",  "signature="};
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
