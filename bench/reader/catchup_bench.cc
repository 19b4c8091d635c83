// The reader catching up on 60 one-minute segments, against `ffmpeg -c copy` of the same content.
//
//   bench_reader_catchup [segments=60] [runs=1]
//
// Makes one minute of 1080p H.264 at 4 Mbit/s with ffmpeg (libx264 ultrafast, testsrc2), stores
// its access units as a segment file with the segment writer, and copies that file to
// segments+1 numbered files of <tmp>/storage/data/cam/1920-1080, one minute apart, the last the
// newest. The timed part is one pass of the reader's own conversion task
// (reader::unpacker::conversionTask with a manual clock, so its pause after the directory visit
// costs nothing): it picks every file but the newest and converts each to .ts through the
// MpegtsMuxer. The muxer's counter line on stdout and "pts:" line on stderr per access unit are
// still written, to /dev/null (stdout and stderr are pointed there around the timed part). ffmpeg
// then remuxes the same elementary stream, once per segment and once as one file of all segments
// back to back. MB/s are of the H.264 elementary stream, the same bytes for all. Files live in a
// temporary directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/storage/clip.h"
#include "reader/internal/unpacker/proc.h"
#include "support/clock.h"
#include "support/log/logger.h"

namespace {

namespace fs = std::filesystem;
using benchclip::Clock;
using benchclip::SecondsSince;

// Keeps the records the conversion logs, to show afterwards that nothing failed.
class Records : public support::log::Sink {
 public:
  support::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    lines.emplace_back(record);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

std::string segmentName(int n) {
  const int minutes = n - 1;
  char name[64];
  std::snprintf(name, sizeof name, "%02d-%02d-00_20-12-2026_videoFragment_%d.tavex",
                10 + minutes / 60, minutes % 60, n);
  return name;
}

std::string tsName(const std::string& segment) {
  return segment.substr(0, segment.size() - std::string(".tavex").size()) + ".ts";
}

}  // namespace

int main(int argc, char** argv) {
  const int segments = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  if (segments < 1 || segments > 1000 || runs < 1 || runs > 100) {
    std::fprintf(stderr, "usage: bench_reader_catchup [segments=60] [runs=1]\n");
    return 2;
  }
  const std::string dir = benchclip::MakeTempDir("orvbench-reader-");
  const std::string in = dir + "/in.h264";
  const std::string data = dir + "/storage/data";
  const std::string resDir = data + "/cam/1920-1080";
  fs::create_directories(resDir);

  benchclip::MakeClip(in, 60);
  std::vector<benchclip::AccessUnit> aus = benchclip::AccessUnits(benchclip::ReadAll(in));
  std::vector<std::string> names;
  for (int n = 1; n <= segments + 1; ++n) names.push_back(segmentName(n));
  benchclip::WriteSegment(resDir + "/" + names[0], aus);
  for (size_t i = 1; i < names.size(); ++i)
    fs::copy_file(resDir + "/" + names[0], resDir + "/" + names[i]);
  const double esMB = static_cast<double>(fs::file_size(in)) * segments / 1e6;
  const double segMB = static_cast<double>(fs::file_size(resDir + "/" + names[0])) * segments / 1e6;

  auto records = std::make_shared<Records>();
  auto log = std::make_shared<support::log::Logger>(
      std::vector<std::shared_ptr<support::log::Sink>>{records});
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (savedOut < 0 || savedErr < 0 || devNull < 0) return 1;
  double readerBest = 1e9;
  for (int r = 0; r < runs; ++r) {
    for (const auto& name : names) fs::remove(resDir + "/" + tsName(name));
    records->lines.clear();
    support::ManualClock clock(support::SystemClock().Now());
    reader::unpacker::ProcOptions options;
    options.Clock = &clock;
    options.ConversionPasses = 1;
    options.Playlists = false;
    options.Watch = false;  // one pass, without waiting for changes
    std::fflush(stdout);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    auto t = Clock::now();
    reader::unpacker::conversionTask(std::stop_token{}, data, "cam", log, options);
    std::fflush(stdout);
    const double sec = SecondsSince(t);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    readerBest = std::min(readerBest, sec);
  }
  int converted = 0;
  for (int i = 0; i < segments; ++i)
    converted += fs::exists(resDir + "/" + tsName(names[static_cast<size_t>(i)]));
  const bool newestLeft = !fs::exists(resDir + "/" + tsName(names.back()));
  const double tsMB = static_cast<double>(fs::file_size(resDir + "/" + tsName(names[0]))) / 1e6;

  // ffmpeg over the same content: one process per segment, and one over all of it at once.
  const std::string ffPerSegment = "for i in $(seq " + std::to_string(segments) +
                                   "); do ffmpeg -nostdin -v error -y -i " + in + " -c copy " +
                                   dir + "/ff.ts || exit 1; done";
  const double ffEachBest = benchclip::TimeCommand(ffPerSegment, runs);
  const std::string all = dir + "/all.h264";
  benchclip::TimeCommand(
      "for i in $(seq " + std::to_string(segments) + "); do cat " + in + "; done > " + all, 1);
  const double ffAllBest = benchclip::TimeCommand(
      "ffmpeg -nostdin -v error -y -i " + all + " -c copy " + dir + "/ff-all.ts", runs);

  std::printf(
      "content: %d segments of %zu access units; %.1f MB of H.264, %.1f MB of segment files; "
      "first .ts %.1f MB (best of %d runs)\n",
      segments, aus.size(), esMB, segMB, tsMB, runs);
  std::printf(
      "reader: %d of %d converted, newest (file %d) left for the writer: %s; %zu log records\n",
      converted, segments, segments + 1, newestLeft ? "yes" : "NO", records->lines.size());
  for (const auto& line : records->lines) {
    if (line.find("error") != std::string::npos) std::printf("  %s", line.c_str());
  }
  std::printf("%-34s %9s %10s\n", "conversion", "seconds", "MB/s");
  std::printf("%-34s %9.3f %10.1f\n", "reader (one conversion pass)", readerBest,
              esMB / readerBest);
  std::printf("%-34s %9.3f %10.1f\n", "ffmpeg -c copy, once per segment", ffEachBest,
              esMB / ffEachBest);
  std::printf("%-34s %9.3f %10.1f\n", "ffmpeg -c copy, one joined file", ffAllBest,
              esMB / ffAllBest);
  std::printf("reader vs ffmpeg: %.1fx per segment, %.1fx joined (target: at least 5x)\n",
              ffEachBest / readerBest, ffAllBest / readerBest);
  fs::remove_all(dir);
  return converted == segments && newestLeft ? 0 : 1;
}
