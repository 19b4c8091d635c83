// Naming state of one recording session. Segment and transport stream names have four
// underscore-separated parts: time of day, date, "videoFragment", number + extension, e.g.
// 14-05-00_01-04-2025_videoFragment_7.tavex; readers split names at the underscores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/error.h"

namespace camcore::common {

// The fixed third part of every segment and transport stream name.
inline constexpr std::string_view kFragmentName = "videoFragment";

struct FileName {
  std::string Path;     // data directory, camera and resolution joined by slashes
  std::string TimeNow;  // timestamp text of the latest name made
  std::string Name;     // kFragmentName
  int64_t Number = 0;   // number of the latest name made
  double Duration = 0;  // recording period in seconds
  std::string CameraName;

  // Advances to the next file (Number + 1, TimeNow = now) and returns its full path,
  // Path/TimeNow_Name_Number.format; format is the extension without the full stop.
  std::string SetNumNTime(std::string_view format,
                          const support::Clock& clock = support::SystemClock());
};

// The parts of such a name: Time and Date as written, Number from the fourth part up to its
// full stop. Names with another count of parts, or no decimal number there, are refused.
struct ParsedFileName {
  std::string_view Time;
  std::string_view Date;
  int64_t Number = 0;
};
[[nodiscard]] support::Result<ParsedFileName> ParseFileName(std::string_view name);

}  // namespace camcore::common
