// An export: the recorded frames of one resolution directory between two wall-clock times as a
// progressive MP4, laid out from the frame indexes alone, so its length is known before any
// payload is read; the payload is read from the transport streams as the bytes are asked for.
//
// Wall-clock times: each minute's first picture is shown at the time in its name, and its other
// frames follow by their PTS. The first picture shown is the one on screen at `from`, the last
// the one before `to`; decoding starts at the key frame before the first, and the edit list
// hides that lead. Where video is missing for more than kGap (between minutes of different
// writer sessions, or a hole in one), the recorded parts follow each other in the file; the
// sound of each part is placed by edits at the time of its part, so it stays in sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/mp4/progressive.h"
#include "reader/internal/frames/frames.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace reader::exporter {

inline constexpr int64_t kGap = 135000;  // 1.5 s at 90 kHz

// The .ts files of a resolution directory by the time in their names, then their number.
struct Minute {
  std::string Path;
  int64_t NameMs = 0;
  int64_t Number = 0;
};
std::vector<Minute> ListMinutes(const std::string& resDir);

// Nothing recorded in the range asked for.
const support::Error& ErrNothingRecorded();

class Export {
 public:
  static support::Result<std::unique_ptr<Export>> Make(const std::string& resDir, int64_t fromMs,
                                                       int64_t toMs);

  uint64_t Size() const { return file_.Size(); }
  // Fills out with the bytes from offset on; returns how many (0 only at the end).
  support::Result<size_t> Read(uint64_t offset, std::span<uint8_t> out);

  // Samples that are consecutive frames of one minute's index, from FirstSample on: all that is
  // kept of where the samples lie, a few runs a minute; the minute's index is read again when
  // its bytes are due.
  struct Run {
    uint32_t FirstSample = 0;
    uint32_t Minute = 0;
    uint32_t FirstFrame = 0;
  };

 private:
  Export(mp4::ProgressiveFile file, std::vector<std::string> paths, std::vector<Run> video,
         std::vector<Run> audio)
      : file_(std::move(file)),
        paths_(std::move(paths)),
        runs_{std::move(video), std::move(audio)} {}
  support::Status fill(size_t chunk);
  support::Result<const frames::Index*> index(uint32_t minute);

  mp4::ProgressiveFile file_;
  std::vector<std::string> paths_;
  std::vector<Run> runs_[2];  // by track: video, audio
  size_t cached_ = SIZE_MAX;  // the chunk whose bytes are in buf_
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> scratch_;
  std::map<uint32_t, support::UniqueFd> open_;  // a few of the minutes' files
  std::map<uint32_t, frames::Index> indexes_;   // and their indexes
};

}  // namespace reader::exporter
