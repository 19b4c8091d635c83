// Throughput of MpegtsMuxer against `ffmpeg -c copy` and `cp` on the same bytes.
//
//   bench_mpegts_muxer [seconds=60] [runs=3]
//
// Makes `seconds` of 1080p H.264 at 25 fps and about 4 Mbit/s with the ffmpeg command line, loads
// its access units into memory, and converts them into a .ts file through MpegtsMuxer with the
// counter and progress lines on (sent to /dev/null, so the terminal stays readable but every
// line is still written). The same elementary stream is then remuxed by ffmpeg and copied by cp.
// Each is run `runs` times; the best wall time counts. Files live in a temporary directory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h264/nalu.h"
#include "reader/internal/processor/h264-aac_muxer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double timeCommand(const std::string& cmd, int runs) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      std::exit(1);
    }
    best = std::min(best, secondsSince(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int frames = seconds * 25;
  std::string dir = (std::filesystem::temp_directory_path() / "orvbenchXXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string in = dir + "/in.h264";

  // Without B-frames, as cameras send it, so that presentation times are simply one frame
  // apart. aud=1 marks access units for the loader below.
  std::fprintf(stderr, "making %d frames of 1080p H.264...\n", frames);
  timeCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
          std::to_string(frames) +
          " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -b:v 4M -maxrate 4M -bufsize 8M"
          " -x264-params keyint=50:aud=1:force-cfr=1 -f h264 " +
          in,
      1);
  std::ifstream f(in, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  const std::vector<std::vector<Bytes>> aus = h264::CopyAccessUnits(stream);
  std::vector<int64_t> pts(aus.size());
  for (size_t i = 0; i < aus.size(); ++i) pts[i] = static_cast<int64_t>(i) * 3600;

  // The muxer prints a line per access unit to each of stdout and stderr, as the program does.
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  double muxBest = 1e9;
  size_t tsBytes = 0;
  int failures = 0;
  for (int r = 0; r < runs; ++r) {
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    auto t = Clock::now();
    reader::processor::H264ParameterSets format;
    reader::processor::MpegtsMuxer m;
    m.FileName = dir + "/mux.ts";
    m.H264Format = &format;
    if (!m.Initialize()) return 1;
    for (size_t i = 0; i < aus.size(); ++i) {
      if (!m.WriteH264(pts[i], aus[i])) ++failures;
    }
    if (!m.Close()) return 1;
    muxBest = std::min(muxBest, secondsSince(t));
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    tsBytes = std::filesystem::file_size(m.FileName);
  }
  const double ffmpegBest =
      timeCommand("ffmpeg -nostdin -v error -y -i " + in + " -c copy " + dir + "/ff.ts", runs);
  const double cpBest = timeCommand("cp " + in + " " + dir + "/cp.bin", runs);

  const double mb = static_cast<double>(stream.size()) / 1e6;
  std::printf(
      "input: %zu access units, %.1f MB; muxer output %.1f MB; refused units %d (per run)\n",
      aus.size(), mb, static_cast<double>(tsBytes) / 1e6, failures / runs);
  std::printf("%-10s %9s %10s\n", "tool", "seconds", "MB/s");
  std::printf("%-10s %9.3f %10.1f\n", "muxer", muxBest, mb / muxBest);
  std::printf("%-10s %9.3f %10.1f\n", "ffmpeg", ffmpegBest, mb / ffmpegBest);
  std::printf("%-10s %9.3f %10.1f\n", "cp", cpBest, mb / cpBest);
  std::printf("muxer vs ffmpeg: %.1fx faster; muxer vs cp: %.1fx slower\n", ffmpegBest / muxBest,
              muxBest / cpBest);
  std::filesystem::remove_all(dir);
  return 0;
}
