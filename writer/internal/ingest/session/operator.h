// Camera supervision: one independent task per address of the cameras file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/log/logger.h"
#include "writer/internal/config/config.h"
#include "writer/internal/ingest/session/rtsp.h"

namespace writer::ingest::session {

// Starts the session of camera at link without waiting for it; done gets its outcome when it
// ends, on any task.
using SessionStart =
    std::function<void(const CameraPtr& camera, int period, const std::string& link, int64_t number,
                       std::function<void(support::Status)> done)>;

// The body of StartWriter (cameras.h) with its inputs given, as a set of its own: a failed parse
// ends the process through log.Fatal; otherwise returns how many camera tasks were started.
size_t startCameraTasks(const support::Result<config::CameraMap>& cameras, SessionStart session,
                        support::log::LoggerPtr log);

// Says the camera starts, then starts one session for it at its address; its error is reported
// when it ends.
void cameraTask(const CameraPtr& camera, const SessionStart& session, support::log::LoggerPtr log);

// The main-log record and progress line of a session that ended with an error.
void reportSessionError(const std::string& link, const support::Error& error,
                        support::log::Logger& log);

// The address with its first "video-1" turned into "video-2", or, when it has none, its first
// "video-2" turned into "video-1".
std::string AlternativeAddress(std::string_view link);

// The records of the entries of one cameras file, with distinct names over all of them, their
// addresses' alternatives included: entries whose names would meet take their host in front of
// the name, then their host and whole path, then their label.
std::vector<config::Camera> MakeCameras(const config::CameraMap& cameras);
// The record of one entry alone: its names are those of its addresses' last parts.
config::Camera MakeCamera(const std::string& label, const config::CameraConfig& entry);

}  // namespace writer::ingest::session
