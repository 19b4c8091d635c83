// The playlist writing of an archive: the text of a media playlist over a run of kept streams,
// the window of the newest streams, and a variant's measured values (RFC 8216).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/hls/playlist.h"

namespace camcore::gen {

// One stream as a playlist lists it.
struct Listed {
  std::string_view Name;
  double Duration = 0;
  uint64_t Bytes = 0;
  bool Discontinuity = false;
};

struct PlaylistHead {
  uint64_t MediaSequence = 0;
  uint64_t DiscontinuitySequence = 0;
  std::string_view Type;  // "EVENT" or empty
  bool Ended = false;
  std::string_view Map;  // the initialization section of fMP4 streams; empty for MPEG-TS
};

// The playlist text; the target duration comes from the streams it lists (§4.3.3.1).
std::string PlaylistText(const PlaylistHead& head, const std::vector<Listed>& streams);

// How many of the newest streams (durations oldest first) a window of limit seconds holds: at
// least one, at most most, and no more than fit.
size_t WindowSize(const std::vector<double>& durations, double limit, size_t most);

// §4.3.4.2 BANDWIDTH: the peak segment bit rate, the largest bit rate of any run of consecutive
// streams lasting between 0.5 and 1.5 times the target duration (§4.3.3.1 rounding), in bits
// per second; 0 when no run qualifies or no sizes are known. Each stream's bytes hold its video
// and its sound once.
uint64_t PeakSegmentBitRate(const std::vector<Listed>& streams);

}  // namespace camcore::gen
