// The single byte range of a Range header (RFC 9110 14.1.2) against a body of known length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace support::http {

struct ByteRange {
  uint64_t First = 0;
  uint64_t Length = 0;
};

struct RangeAnswer {
  enum Outcome {
    kWhole,          // no usable range: the whole body, 200
    kPart,           // 206 with Part
    kUnsatisfiable,  // 416
  };
  Outcome Kind = kWhole;
  ByteRange Part;
};

// A header this server does not serve as a part (several ranges, another unit, bad syntax) is
// ignored, as RFC 9110 allows: the answer is then the whole body.
RangeAnswer ResolveRange(std::optional<std::string_view> header, uint64_t length);

}  // namespace support::http
