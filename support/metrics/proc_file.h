// Small readers of /proc files shared by the collectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::metrics {

// The whole file, at most 1 MiB (no /proc file these collectors read comes near that).
std::optional<std::string> ReadProcFile(const std::string& path);

// Text split at line feeds.
std::vector<std::string_view> Lines(std::string_view text);

// Text split at blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line);

std::optional<uint64_t> ParseUint(std::string_view text);

}  // namespace support::metrics
