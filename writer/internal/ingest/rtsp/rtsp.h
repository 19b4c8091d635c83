// One recording session of one camera.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace writer::ingest {

// Serves the camera at link until its RTSP client ends; dir is the storage root, period the
// segment length in seconds, number the file number before the session's first segment.
support::Status rtsp(std::string_view dir, int period, const std::string& link, int64_t number);

}  // namespace writer::ingest
