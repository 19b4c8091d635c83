// The format pairs a session handles: which video and audio its description's lookups found.
#pragma once

#include <optional>
#include <string_view>

namespace writer::ingest::session {

enum class FormatPair {
  kAV1,   // AV1 video alone: monitored
  kG711,  // G.711 audio alone: monitored
  kH264,  // H.264 alone or with any audio: recorded
  kH265,  // H.265 alone or with any audio: recorded (a camera with both records H.264)
  // the rest are monitored
  kLPCM,
  kMJPEG,
  kAAC,
  kOPUS,
  kVP8,
  kVP9,
};

// The pair the lookup labels make ("H264", "G711", ... or empty for none found), or nothing
// when the writer does not handle that combination.
std::optional<FormatPair> ChooseFormatPair(std::string_view video, std::string_view audio);

}  // namespace writer::ingest::session
