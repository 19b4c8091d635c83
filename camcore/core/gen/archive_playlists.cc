/*
 * Computes playlist text, window lengths and peak bit rates purely from the arguments, keeping no
 * state between calls. The text and the peak rate round the target duration through the same
 * helper, so for one list they agree on it.
 */
#include "camcore/core/gen/archive_playlists.h"

#include <algorithm>
#include <cmath>

#include "camcore/core/gen/archive_index.h"

namespace camcore::gen {
namespace {

// Rounding up keeps each duration within the target: 98.2 gives 99. An empty list gives 0.
uint64_t targetDuration(const std::vector<Listed>& streams) {
  double longest = 0;
  for (const auto& s : streams) longest = std::max(longest, s.Duration);
  return static_cast<uint64_t>(std::ceil(longest));
}

}  // namespace

std::string PlaylistText(const PlaylistHead& head, const std::vector<Listed>& streams) {
  hls::MediaPlaylist p;
  p.PlaylistType = std::string(head.Type);
  p.MediaSequence = head.MediaSequence;
  p.DiscontinuitySequence = head.DiscontinuitySequence;
  p.MapUri = std::string(head.Map);
  std::string text = hls::EncodeHeader(p, targetDuration(streams));
  for (const auto& s : streams) {
    auto line = hls::EncodeSegment(hls::MediaSegment{
        .Uri = "./" + hls::EscapePathSegment(s.Name),
        .Duration = s.Duration,
        .Title = "",
        .Discontinuity = s.Discontinuity,
    });
    if (line) text += *line;
  }
  if (head.Ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

size_t WindowSize(const std::vector<double>& durations, double limit, size_t most) {
  size_t n = 0;
  double total = 0;
  // Walks back from the newest and stops at the first stream that does not fit, so the window has
  // no holes. With 98.2, 59.6, 59.6, 59.6 and a limit of 180, three fit (178.8).
  while (n < durations.size() && n < most &&
         (n == 0 || total + durations[durations.size() - 1 - n] <= limit)) {
    total += durations[durations.size() - 1 - n];
    ++n;
  }
  return n;
}

uint64_t PeakSegmentBitRate(const std::vector<Listed>& streams) {
  const double target = static_cast<double>(targetDuration(streams));
  double peak = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    double seconds = 0, bytes = 0;
    // A target of 0 never enters this loop, which rules out dividing by zero.
    for (size_t j = i; j < streams.size() && seconds < 1.5 * target; ++j) {
      if (streams[j].Bytes == 0) break;  // unknown size: no run over it
      seconds += streams[j].Duration;
      bytes += static_cast<double>(streams[j].Bytes);
      // With target 60, runs of 30 to 90 seconds count.
      if (seconds >= 0.5 * target && seconds <= 1.5 * target) {
        peak = std::max(peak, bytes * 8 / seconds);
      }
    }
  }
  return static_cast<uint64_t>(std::ceil(peak));
}

}  // namespace camcore::gen
