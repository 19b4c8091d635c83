/*
 * Decodes one UTF-8 sequence: the lead byte gives the length, each continuation byte adds six
 * bits, and bad values are refused last.
 */
#include "support/log/utf8.h"

namespace support::log {

Utf8Char DecodeUtf8(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c};
  size_t n = 0;
  uint32_t code = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 2, code = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, code = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, code = c & 0x07;
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return {};
    code = (code << 6) | (d & 0x3f);
  }
  // Indexed by n, the lowest code that needs n bytes: C0 80 decodes to 0 with n = 2, below 0x80,
  // so it is refused.
  static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return {};
  return {n, code};
}

}  // namespace support::log
