/*
 * Log starts as a discarding logger, so lines logged before StartMainLogger are dropped; the logs
 * directory is recorded before the logger is swapped.
 */
#include "reader/internal/log/log.h"

#include "camcore/core/log/log.h"
#include "reader/internal/config/config.h"

namespace reader::log {

support::log::LoggerPtr Log = support::log::Discard();

void StartMainLogger(std::string_view local, std::string_view program, support::Clock& clock) {
  camcore::log::MainLog main = camcore::log::StartMainLog(local, program, clock);
  config::LogsDirectory = main.LogsDirectory;
  Log = main.Logger;
}

}  // namespace reader::log
