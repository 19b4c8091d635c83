/*
 * Turns a video and an audio label into one format pair: H264 and H265 are settled by video alone,
 * while other labels must match a table row on both sides.
 */
#include "writer/internal/ingest/session/format_pair.h"

namespace writer::ingest::session {

std::optional<FormatPair> ChooseFormatPair(std::string_view video, std::string_view audio) {
  // H.264 and H.265 are recorded whatever sound comes with them.
  if (video == "H264") return FormatPair::kH264;
  if (video == "H265") return FormatPair::kH265;
  struct Row {
    std::string_view Video, Audio;
    FormatPair Pair;
  };
  static constexpr Row kRows[] = {
      {"AV1", "", FormatPair::kAV1},   {"", "G711", FormatPair::kG711},
      {"", "LPCM", FormatPair::kLPCM}, {"MJPEG", "", FormatPair::kMJPEG},
      {"", "AAC", FormatPair::kAAC},   {"", "OPUS", FormatPair::kOPUS},
      {"VP8", "", FormatPair::kVP8},   {"VP9", "", FormatPair::kVP9},
  };
  for (const auto& r : kRows) {
    if (r.Video == video && r.Audio == audio) return r.Pair;
  }
  // VP8 with OPUS ends here, since each row names just one medium.
  return std::nullopt;
}

}  // namespace writer::ingest::session
