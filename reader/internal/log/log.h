// The program-wide main logger of reader.
#pragma once

#include <string_view>

#include "support/clock.h"
#include "support/log/logger.h"

namespace reader::log {

// Set once by StartMainLogger before any camera task starts; read-only afterwards.
extern support::log::LoggerPtr Log;

// Makes the logs directory, records it in config::LogsDirectory and sets Log to this run's
// main logger.
void StartMainLogger(std::string_view local, std::string_view program,
                     support::Clock& clock = support::SystemClock());

}  // namespace reader::log
