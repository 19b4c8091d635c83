// Small helpers over file descriptors and text used across modules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// Writes all of data to fd, going on after short writes and signals. name is the file in the
// error ("write <name>: <reason>").
[[nodiscard]] Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view name);
[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view name);

// ASCII case-insensitive comparison, as protocol keywords are compared.
bool EqualsNoCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, -1 for any other character.
int HexValue(char c);

// Percent-decoding (RFC 3986 2.1); "invalid URL escape" for a '%' not followed by two digits.
Result<std::string> PercentDecode(std::string_view in);

// s without blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view s);

}  // namespace support
