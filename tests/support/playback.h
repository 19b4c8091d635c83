// Test-only: plays a camera the way a viewer would, through HTTP from a storage tree.
#pragma once

#include <string>

#include "support/error.h"

namespace tests {

struct Playback {
  int Status = -1;     // ffmpeg's exit status as std::system gives it
  std::string Errors;  // what ffmpeg wrote on standard error
};

// Serves storageRoot (the folder holding data/) on a free loopback port and plays the camera's
// master playlist with ffmpeg for seconds of media, from the oldest entry, ended after
// limitSeconds at the latest. workDir takes ffmpeg's error output.
support::Result<Playback> PlayMasterPlaylist(const std::string& storageRoot,
                                             const std::string& camera, int seconds,
                                             int limitSeconds, const std::string& workDir);

}  // namespace tests
