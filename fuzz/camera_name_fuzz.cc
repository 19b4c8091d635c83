// Camera names and password masking of addresses built around a password: whatever bytes the
// user, password and the rest hold, a password that occurs nowhere else in the address never
// reaches the name or the masked text.
//
// Input: user, password and the rest (host, port, path, query) separated by NUL bytes; the first
// byte picks the scheme. The address is scheme "://" user ":" password "@" rest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/log/mask.h"
#include "writer/internal/ingest/session/names.h"

namespace {

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string_view::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kSchemes[] = {"rtsp", "rtsps", "RTSP", "http", "foo"};
  std::string_view scheme = kSchemes[data[0] % std::size(kSchemes)];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t a = in.find('\0');
  size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string_view user = in.substr(0, a);
  std::string_view password = in.substr(a + 1, b - a - 1);
  std::string_view rest = in.substr(b + 1);
  std::string link = std::string(scheme) + "://" + std::string(user) + ":" + std::string(password) +
                     "@" + std::string(rest);

  std::string name = writer::ingest::session::LastPartURI(link);
  for (const std::string& n : {name, writer::ingest::session::FullPathName(link),
                               writer::ingest::session::HostLastPartName(link)}) {
    Check(!n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
          n.size() <= writer::ingest::session::kMaxCameraName);
    for (unsigned char c : n) Check(c >= 0x20 && c != 0x7f);
  }
  std::string masked = support::log::MaskPasswords(link);

  // The property holds for passwords that the outputs cannot hold by chance: not made of what
  // names and masks add ("-" for unprintable bytes, the mask, the fallback name), and for user
  // names without ":" (the first one ends the name, RFC 3986 section 3.2.1) and user parts
  // without a line break pair, which ends an address in a request's text.
  if (password.size() < 4 || Count(link, password) != 1) return 0;
  // A password holding both an "@" and a "://" reads as a shorter password and a second
  // address after it ("a:@h x://y@real"); nothing in the text tells the two apart.
  if (password.find('@') != std::string_view::npos &&
      password.find("://") != std::string_view::npos) {
    return 0;
  }
  // A password opening with "//" makes the user's ":" a "://": the user reads as a scheme.
  if (password.starts_with("//")) return 0;
  if (user.find(':') != std::string_view::npos || password.find('-') != std::string_view::npos ||
      password.find("\r\n") != std::string_view::npos ||
      user.find("\r\n") != std::string_view::npos ||
      std::string_view("camera").find(password) != std::string_view::npos) {
    return 0;
  }
  // The mask itself can complete a password ("auth=xx" in "auth=xxxxx"): only an occurrence
  // that overlaps no mask is a leak. A name cut to its limit may end in part of a mask.
  auto leaks = [&](const std::string& text) {
    std::string_view mask = support::log::kPasswordMask;
    std::vector<std::pair<size_t, size_t>> masks;
    for (size_t q = text.find(mask); q != std::string::npos; q = text.find(mask, q + 1)) {
      masks.emplace_back(q, q + mask.size());
    }
    for (size_t k = mask.size() - 1; k > 0; --k) {
      if (text.ends_with(mask.substr(0, k))) {
        masks.emplace_back(text.size() - k, text.size());
        break;
      }
    }
    for (size_t p = text.find(password); p != std::string::npos; p = text.find(password, p + 1)) {
      bool overlaps = false;
      for (auto [from, to] : masks) overlaps = overlaps || (from < p + password.size() && to > p);
      if (!overlaps) return true;
    }
    return false;
  };
  Check(!leaks(name));
  Check(!leaks(masked));
  return 0;
}
