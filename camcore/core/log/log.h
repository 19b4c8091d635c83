// The loggers both programs configure, and the directory helper that places every path under
// the user's home directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/error.h"
#include "support/log/logger.h"

namespace camcore::log {

inline constexpr int64_t kMiB = 1024 * 1024;
inline constexpr int64_t kMainLogMaxBytes = 500 * kMiB;
inline constexpr int64_t kCamLogMaxBytes = 250 * kMiB;
inline constexpr int kLogMaxBackups = 3;
inline constexpr std::chrono::hours kLogMaxAge{30 * 24};

// The library's own logger, used by DirCreator; it writes to standard error and never stops
// the program.
extern support::log::LoggerPtr Log;

// Rotating file logPath, each record then copied to standard output. root (the storage root,
// above logPath): nothing below it is followed if it is a symbolic link.
support::log::LoggerPtr MainLogging(const std::string& logPath,
                                    support::Clock& clock = support::SystemClock(),
                                    const std::string& root = {});
// Rotating file camPath only; root as above.
support::log::LoggerPtr CamLogging(const std::string& camPath,
                                   support::Clock& clock = support::SystemClock(),
                                   const std::string& root = {});

// The home directory from $HOME.
support::Result<std::string> HomeDir();

// home + "/" + local + "/" + param, made with all parents (0755), param's directories beneath
// home/local without following a symbolic link. Failures (a planted link among them) are
// reported to Log and the path is returned all the same; with no home directory the path starts
// at "/".
std::string DirCreator(std::string_view local, std::string_view param);

// The main logger of one run: "<home>/<local>/logs/<program>-main_<timestamp>.log".
struct MainLog {
  std::string LogsDirectory;
  support::log::LoggerPtr Logger;
};
MainLog StartMainLog(std::string_view local, std::string_view program,
                     support::Clock& clock = support::SystemClock());

}  // namespace camcore::log
