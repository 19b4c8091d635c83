// Camera supervision: one independent task per address of the cameras file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/log/logger.h"
#include "writer/internal/config/config.h"

namespace writer::ingest {

using SessionFunc = std::function<support::Status(std::string_view dir, int period,
                                                  const std::string& link, int64_t number)>;

// Reads the cameras file and starts one camera task per address; a bad file is fatal.
// Returns as soon as every task has been started.
void StartWriter();

// The body of StartWriter with its inputs given: a failed parse ends the process through
// log.Fatal; otherwise the started tasks are returned (StartWriter lets them run on their own).
std::vector<std::thread> startCameraTasks(const support::Result<config::CameraMap>& cameras,
                                          SessionFunc session, support::log::LoggerPtr log);

// Runs one session for link and reports its error.
void cameraTask(const std::string& link, const SessionFunc& session, support::log::Logger& log);

}  // namespace writer::ingest
