// The memory and time an export takes to lay out its file, by the length of its range:
//
//   bench_export_layout [hours=24]
//
// Builds, in a temporary directory, `hours` hours of one camera's minutes as the reader keeps
// them: frame indexes of a 1080p stream at 25 fps with B-frames (key frame every 2 s) and AAC at
// 48 kHz, beside sparse transport streams of their size (a layout never reads the payload).
// Then lays out exports of 1 hour, a quarter and the whole range, each in a process of its own,
// and shows side by side its peak RSS above an idle process's, per frame, and the time.
// Target: the layout's memory per frame the same at every length (the sample tables), so a 24 h
// export stays within its sample tables and 16 MiB.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/storage/clip.h"
#include "media/h264/annexb.h"
#include "reader/internal/export/plan.h"
#include "reader/internal/frames/frames.h"

namespace {

namespace fs = std::filesystem;
using benchclip::Clock;
using benchclip::SecondsSince;

constexpr int kFps = 25;
constexpr int kAudioPerMinute = 48000 * 60 / 1024;      // 2812 frames of 1024 samples
constexpr uint64_t kMinuteBytes = 30'000'000;           // 4 Mbit/s
constexpr int64_t kDayMs = int64_t{1797724800} * 1000;  // 20 December 2026, 00:00 UTC

// Minute n from 00:00 on 20 December 2026.
std::string stem(int n) {
  char name[64];
  std::snprintf(name, sizeof name, "%02d-%02d-00_20-12-2026_videoFragment_%d", n / 60, n % 60,
                n + 1);
  return name;
}

// One minute's index: decoding order I P B B P B B ..., one continuous clock across minutes.
reader::frames::Index minute(int n, const std::vector<uint8_t>& sps,
                             const std::vector<uint8_t>& pps) {
  reader::frames::Index x;
  x.StreamSize = kMinuteBytes;
  x.Sps = sps;
  x.Pps = pps;
  x.AudioSpecificConfig = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
  const int64_t base = int64_t{n} * 60 * 90000;
  const int frames = 60 * kFps;
  const uint64_t step = kMinuteBytes / (frames + kAudioPerMinute);
  for (int i = 0; i < frames; ++i) {
    // Shown order of decoding order i: a P frame two pictures ahead, B frames behind it.
    const int shown = i % 3 == 1 ? i + 1 : (i % 3 == 2 ? i - 1 : i);
    const int64_t dts = base + int64_t{i} * 3600;
    x.Video.push_back({.Offset = static_cast<uint64_t>(i) * step,
                       .Span = static_cast<uint32_t>(step),
                       .Size = static_cast<uint32_t>(step - 400 - i % 7),
                       .Pts = base + int64_t{shown} * 3600 + 7200,
                       .Dts = dts,
                       .Key = i % (2 * kFps) == 0});
  }
  for (int i = 0; i < kAudioPerMinute; ++i) {
    x.Audio.push_back({.Offset = static_cast<uint64_t>(frames + i) * step,
                       .Span = 376,
                       .Size = 300 + static_cast<uint32_t>(i % 11),
                       .Index = 0,
                       .Pts = base + 7200 + int64_t{i} * 1024 * 90000 / 48000});
  }
  return x;
}

struct Laid {
  double PeakMiB = 0;
  double HeldMiB = 0;  // heap the laid-out export keeps while it is served
  double Seconds = 0;
  uint64_t Samples = 0;
  uint64_t Bytes = 0;
};

// Lays out [0, minutes) in a child; its peak RSS (from the fork) and time.
Laid layOut(const std::string& res, int minutes) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    Laid l;
    if (minutes > 0) {
      const auto t = Clock::now();
      // From a time between key frames.
      auto ex = reader::exporter::Export::Make(res, kDayMs + 520,
                                               kDayMs + 520 + int64_t{minutes} * 60'000);
      if (!ex) {
        std::fprintf(stderr, "layout: %s\n", ex.error().Text().c_str());
        ::_exit(1);
      }
      l.Seconds = SecondsSince(t);
      l.Bytes = (*ex)->Size();
      const auto mi = mallinfo2();
      l.HeldMiB = static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
    }
    if (::write(pipeFds[1], &l, sizeof l) != sizeof l) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Laid l;
  if (::read(pipeFds[0], &l, sizeof l) != sizeof l) std::exit(1);
  ::close(pipeFds[0]);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || status != 0) std::exit(1);
  l.PeakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  l.Samples = static_cast<uint64_t>(minutes) * (60 * kFps + kAudioPerMinute);
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int hours = argc > 1 ? std::atoi(argv[1]) : 24;
  if (hours < 1 || hours > 24) {
    std::fprintf(stderr, "usage: bench_export_layout [hours 1..24]\n");
    return 2;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string tmp = benchclip::MakeTempDir("bench_export_layout");
  const std::string res = tmp + "/cam/1920-1080";
  fs::create_directories(res);

  // A real encoder's parameter sets.
  benchclip::TimeCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080 "
      "-frames:v 1 -c:v libx264 -f h264 " +
          tmp + "/one.h264",
      1);
  const auto clip = benchclip::ReadAll(tmp + "/one.h264");
  std::vector<uint8_t> sps, pps;
  for (auto nalu : h264::SplitAnnexB(clip)) {
    if (!nalu.empty() && (nalu[0] & 0x1F) == 7) sps.assign(nalu.begin(), nalu.end());
    if (!nalu.empty() && (nalu[0] & 0x1F) == 8) pps.assign(nalu.begin(), nalu.end());
  }
  if (sps.empty() || pps.empty()) return 1;

  const int minutes = hours * 60;
  std::fprintf(stderr, "writing %d minutes of frame indexes...\n", minutes);
  for (int n = 0; n < minutes; ++n) {
    const std::string ts = res + "/" + stem(n) + ".ts";
    const int fd = ::open(ts.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kMinuteBytes)) != 0) return 1;
    ::close(fd);
    if (!reader::frames::Write(ts, minute(n, sps, pps))) return 1;
  }

  const Laid idle = layOut(res, 0);
  std::printf("%-8s %10s %10s %14s %10s %14s %8s\n", "range", "samples", "peak MiB",
              "peak B/sample", "held MiB", "held B/sample", "seconds");
  for (int m : {60, minutes / 4, minutes}) {
    const Laid l = layOut(res, m);
    const double above = l.PeakMiB - idle.PeakMiB;
    const double samples = static_cast<double>(l.Samples);
    std::printf("%5d min %10llu %10.1f %14.1f %10.1f %14.1f %8.3f\n", m,
                static_cast<unsigned long long>(l.Samples), above, above * (1 << 20) / samples,
                l.HeldMiB, l.HeldMiB * (1 << 20) / samples, l.Seconds);
  }
  std::printf(
      "(peak: RSS above an idle process's %.1f MiB; held: heap in use after the layout;\n"
      " the moov alone is about 12 bytes a video sample and 4 an audio one)\n",
      idle.PeakMiB);
  fs::remove_all(tmp);
  return 0;
}
