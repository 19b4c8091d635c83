// UTF-8 checks for text from outside (addresses, directory names) that goes into names and log
// lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace support::log {

// One character at the front of a text.
struct Utf8Char {
  size_t Size = 0;  // bytes of the well-formed sequence, 0 when the byte starts none
  uint32_t Code = 0;
};

// Decodes the sequence at s[i] (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF.
Utf8Char DecodeUtf8(std::string_view s, size_t i);

// C0 and C1 controls and DEL.
inline bool IsControl(uint32_t code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

}  // namespace support::log
