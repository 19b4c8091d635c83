// Hides passwords in text that carries addresses or protocol requests before it is logged.
#pragma once

#include <string>
#include <string_view>

namespace support::log {

inline constexpr std::string_view kPasswordMask = "xxxxx";

// Replaces the password of every "scheme://user:password@" in text, and the value of every
// password=, pwd= or passwd= parameter, with kPasswordMask. Everything else stays as it is.
std::string MaskPasswords(std::string_view text);

}  // namespace support::log
