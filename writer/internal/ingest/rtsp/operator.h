// Camera supervision: one independent task per address of the cameras file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/log/logger.h"
#include "writer/internal/config/config.h"

namespace writer::ingest::rtsp {

// Starts the session of the entry label at link without waiting for it; done gets its outcome
// when it ends, on any task.
using SessionStart =
    std::function<void(std::string_view dir, int period, const std::string& link, int64_t number,
                       const std::string& label, std::function<void(support::Status)> done)>;

// Reads the cameras file and starts one camera task per address; a bad file is fatal.
// Returns as soon as every task has been started; none holds a thread of its own.
void StartWriter();

// The body of StartWriter with its inputs given: a failed parse ends the process through
// log.Fatal; otherwise returns how many camera tasks were started.
size_t startCameraTasks(const support::Result<config::CameraMap>& cameras, SessionStart session,
                        support::log::LoggerPtr log);

// Starts one session for the entry label: link; its error is reported when it ends.
void cameraTask(const std::string& label, const std::string& link, const SessionStart& session,
                support::log::LoggerPtr log);

// The main-log record and progress line of a session that ended with an error.
void reportSessionError(const std::string& link, const support::Error& error,
                        support::log::Logger& log);

// The address with its first "video-1" turned into "video-2", or, when it has none, its first
// "video-2" turned into "video-1".
std::string AlternativeAddress(std::string_view link);

// The name the camera of the entry label takes at link (its address or the alternative): the
// one SetCameraNames chose, else LastPartURI. Without a label, an address of only one entry.
std::string CameraName(std::string_view link, std::string_view label = {});

// Gives the entries of one cameras file distinct names, their addresses' alternatives included:
// entries whose names would meet take their host in front of the name, then their host and
// whole path, then their label.
void SetCameraNames(const config::CameraMap& cameras);

}  // namespace writer::ingest::rtsp
