// Session descriptions (RFC 4566), parsed into their sections without interpreting formats.
// The parser is bounded in input size, media count and attributes per section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace rtsp {

struct SDPAttribute {
  std::string Key;
  std::string Value;  // empty for a property attribute such as "a=recvonly"
};

struct SDPMedia {
  std::string Type;  // "video", "audio", "application", ...
  uint16_t Port = 0;
  std::string Proto;                 // "RTP/AVP", ...
  std::vector<std::string> Formats;  // payload types, in the order of the m= line
  std::string Title;
  std::string Connection;
  std::vector<SDPAttribute> Attributes;

  // Value of the first attribute with key, nullopt when there is none.
  std::optional<std::string_view> Attribute(std::string_view key) const;
};

struct SDPSession {
  std::string Version;
  std::string Origin;
  std::string Name;
  std::string Info;
  std::string Connection;
  std::vector<SDPAttribute> Attributes;
  std::vector<SDPMedia> Media;

  std::optional<std::string_view> Attribute(std::string_view key) const;
};

struct SDPLimits {
  size_t MaxSize = 64 * 1024;
  size_t MaxMedia = 32;
  size_t MaxFormatsPerMedia = 64;
  size_t MaxAttributesPerSection = 256;
};

// Lines end in "\r\n" or "\n". Unknown line types are skipped (RFC 4566 section 5); a line that
// is not of the form <letter>=<text> is an error.
[[nodiscard]] support::Result<SDPSession> ParseSDP(std::string_view text,
                                                   const SDPLimits& limits = {});

}  // namespace rtsp
