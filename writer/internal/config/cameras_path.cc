// Compiled into each executable with its own ORV_CAMERAS_FILE, the default of --cameras.
#include "writer/internal/config/config.h"

#ifndef ORV_CAMERAS_FILE
#error "ORV_CAMERAS_FILE must name the cameras file"
#endif

namespace writer::config {

std::string Cameras = ORV_CAMERAS_FILE;

}  // namespace writer::config
