// Conversion of one minute of H.265 into an HLS fMP4 segment (init section and media segment),
// side by side with `ffmpeg -c copy -f hls -hls_segment_type fmp4` of the same stream.
//
//   bench_reader_hevc_fmp4 [runs=5] [size=1920x1080]
//
// Makes one minute of H.265 at 25 fps with ffmpeg (libx265 ultrafast, two B-frames, closed
// groups of 50 pictures, about 4 Mbit/s, testsrc2) in a Matroska file, which keeps the
// presentation times, and its elementary stream with those times. Timed, per run: ours reads the
// elementary stream, cuts it into access units, muxes them with reader::processor::HevcFmp4Muxer
// and writes both files; ffmpeg reads the Matroska file and writes its playlist, init section
// and one segment of the minute. Both write to the temporary directory without syncing. The
// figures are the best run of each and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h265/nalu.h"
#include "reader/internal/processor/hevc_fmp4_muxer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<int64_t> readPts(const fs::path& p) {
  std::vector<int64_t> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(std::stoll(line) * 90);  // Matroska milliseconds
  }
  return out;
}

// Ours: the elementary stream from disk to the two output files.
bool convert(const fs::path& raw, const std::vector<int64_t>& pts, const fs::path& dir,
             size_t& frames) {
  std::vector<uint8_t> data(fs::file_size(raw));
  std::ifstream in(raw, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    return false;
  }
  const std::vector<uint8_t>* bytes = &data;
  // Access units where they lie: a parameter set, delimiter, prefix SEI or first slice segment
  // after a picture opens the next (H.265 7.4.2.4.4).
  reader::processor::HevcFmp4Muxer muxer;
  std::vector<std::span<const uint8_t>> au;
  size_t next = 0;
  bool picture = false;
  auto flush = [&] {
    if (au.empty() || next >= pts.size()) return;
    (void)muxer.Write(pts[next++], au);
    au.clear();
    picture = false;
  };
  for (std::span<const uint8_t> n : h264::SplitAnnexB(*bytes)) {
    const uint8_t type = h265::TypeOf(n);
    const bool vcl = h265::IsVcl(type);
    if (picture &&
        ((type >= 32 && type <= 35) || type == 39 || (vcl && n.size() > 2 && (n[2] & 0x80)))) {
      flush();
    }
    picture = picture || vcl;
    au.push_back(n);
  }
  flush();
  auto out = muxer.Finish();
  if (!out || !*out) return false;
  frames = (*out)->Summary.Frames;
  std::ofstream(dir / "init.mp4", std::ios::binary)
      .write(reinterpret_cast<const char*>((*out)->Init.data()),
             static_cast<std::streamsize>((*out)->Init.size()));
  std::ofstream media(dir / "minute.m4s", std::ios::binary);
  media.write(reinterpret_cast<const char*>((*out)->MediaHead.data()),
              static_cast<std::streamsize>((*out)->MediaHead.size()));
  media.write(reinterpret_cast<const char*>((*out)->MediaData.data()),
              static_cast<std::streamsize>((*out)->MediaData.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string size = argc > 2 ? argv[2] : "1920x1080";
  const fs::path dir =
      fs::temp_directory_path() / ("orv_hevc_fmp4_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "ours");
  fs::create_directories(dir / "ffmpeg");
  const fs::path mkv = dir / "minute.mkv", raw = dir / "minute.hevc", times = dir / "pts.txt";
  std::printf("encoding one minute of %s H.265...\n", size.c_str());
  if (!sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
          ":rate=25 -t 60 -pix_fmt yuv420p -c:v libx265 -preset ultrafast -b:v 4M -x265-params "
          "log-level=none:bframes=2:keyint=50:open-gop=0 " +
          mkv.string() + " && ffmpeg -nostdin -v error -y -i " + mkv.string() +
          " -c copy -f hevc " + raw.string() +
          " && ffprobe -v error -show_entries packet=pts -of csv=p=0 " + mkv.string() + " >" +
          times.string())) {
    std::fprintf(stderr, "ffmpeg with libx265 is needed\n");
    return 1;
  }
  const auto pts = readPts(times);
  const double mb = static_cast<double>(fs::file_size(raw)) / 1e6;
  double ours = 1e9, theirs = 1e9;
  size_t frames = 0;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    if (!convert(raw, pts, dir / "ours", frames)) {
      std::fprintf(stderr, "conversion failed\n");
      return 1;
    }
    ours = std::min(ours, secondsSince(t));
    t = Clock::now();
    if (!sh("ffmpeg -nostdin -v error -y -i " + mkv.string() +
            " -c copy -f hls -hls_segment_type fmp4 -hls_time 60 -hls_list_size 0 "
            "-hls_fmp4_init_filename init.mp4 " +
            (dir / "ffmpeg" / "minute.m3u8").string())) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    theirs = std::min(theirs, secondsSince(t));
  }
  std::printf("%zu pictures, %.1f MB of H.265, best of %d runs\n", frames, mb, runs);
  std::printf("ours   %.3f s (%.0f MB/s)\n", ours, mb / ours);
  std::printf("ffmpeg %.3f s (%.0f MB/s)\n", theirs, mb / theirs);
  std::printf("ratio  %.1fx\n", theirs / ours);
  fs::remove_all(dir);
  return 0;
}
