// Times of the export API: what a request may say (RFC 3339 with "Z" or an offset, or Unix
// seconds with a fraction), what answers say (RFC 3339 UTC with milliseconds), and the local
// time in the names of recorded minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reader::exporter {

// Milliseconds since the Unix epoch.
std::optional<int64_t> ParseTime(std::string_view text);
// "2027-01-02T14:02:10.250Z"
std::string FormatTime(int64_t ms);
// "20270102T140210Z", for file names
std::string CompactTime(int64_t ms);
// The local time a "HH-MM-SS_DD-MM-YYYY_..." name starts with, in milliseconds since the epoch.
std::optional<int64_t> NameTime(std::string_view name);

}  // namespace reader::exporter
