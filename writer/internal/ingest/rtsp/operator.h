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

// The main-log record and progress line of a session that ended with an error.
void reportSessionError(const std::string& link, const support::Error& error,
                        support::log::Logger& log);

// The address with its first "video-1" turned into "video-2", or, when it has none, its first
// "video-2" turned into "video-1".
std::string AlternativeAddress(std::string_view link);

// The name a camera's directory, logs and stream identifier take: the last part of its address,
// never empty and never holding credentials, or the one SetCameraNames chose for it.
std::string CameraName(std::string_view link);

// Gives the cameras of one cameras file distinct names: entries whose addresses (or their
// alternatives) would share a name take their host in front of it.
void SetCameraNames(const std::vector<std::string>& links);

}  // namespace writer::ingest
