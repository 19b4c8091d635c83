// Base64 (RFC 4648 section 4) and hexadecimal text, as SDP parameters and Basic auth carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp {

std::string Base64Encode(std::string_view data);
// Accepts missing padding, as some cameras send it; nullopt on any other fault.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);
std::string HexEncode(const uint8_t* data, size_t size);

}  // namespace rtsp
