// Compiled-in settings of reader.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace reader::config {

// Storage root directory under the home directory.
inline const std::string Local = "storage";
// Path of the logs directory, filled once it exists.
extern std::string LogsDirectory;

inline constexpr std::string_view kProgram = "reader";
inline constexpr int kPeriodSeconds = 60;
// Default TCP port of /metrics; the command line may choose another.
inline constexpr int kMetricsPort = 9111;
// Default address of the recordings API: loopback, for the page's proxy in front of it.
inline constexpr std::string_view kHttpListen = "127.0.0.1:9121";
// Deletion of the oldest minutes: a pass at start and then every kRetentionInterval.
inline constexpr std::chrono::seconds kRetentionInterval{60};

}  // namespace reader::config
