// Exports against the tools a user would reach for, side by side in one run:
//
//   bench_export [minutes=60] [runs=3]
//
// Makes one minute of 1080p H.264 at 4 Mbit/s with ffmpeg (libx264 ultrafast, testsrc2), stores
// it `minutes` times as one-minute segment files of one continuous session (times and names one
// minute apart) and converts them as the reader does (transport stream and frame index each).
// Then, best of `runs` with the files in the page cache:
// - a 3-minute export by `reader export` (from a time between key frames) against
//   `ffmpeg -f concat -c copy -movflags +faststart` over the three minute .ts files;
// - an export of all the minutes against `cp` of the same .ts files;
// with the export's peak RSS, the time the conversion spends on the frame index per minute, and
// the conversion of one more minute alone and while ten exports of the whole range run.
// Files live in a temporary directory (about 4 GB for 60 minutes).
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/storage/clip.h"
#include "reader/internal/frames/frames.h"
#include "reader/internal/unpacker/proc.h"
#include "support/log/logger.h"

namespace {

namespace fs = std::filesystem;
using benchclip::Clock;
using benchclip::SecondsSince;

std::string stem(int n) {  // minute n from 10:00 on 20 December 2026
  char name[64];
  std::snprintf(name, sizeof name, "%02d-%02d-00_20-12-2026_videoFragment_%d", 10 + n / 60, n % 60,
                n + 1);
  return name;
}

std::string rfc3339(int minute, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-12-20T%02d:%02d:%06.3fZ", 10 + minute / 60, minute % 60,
                seconds);
  return text;
}

struct Timed {
  double Seconds = 1e9;  // best of the runs
  double PeakMiB = 0;    // largest RSS of the command's process
};

// Runs cmd (through sh, exec'd so the shell is the command) `runs` times; exits on failure.
Timed timeRun(const std::string& cmd, int runs) {
  Timed t;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || status != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      std::exit(1);
    }
    t.Seconds = std::min(t.Seconds, SecondsSince(start));
    t.PeakMiB = std::max(t.PeakMiB, static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
  return t;
}

// Points standard output and error at /dev/null while alive: the conversion writes a line per
// access unit to each.
class Quiet {
 public:
  Quiet() : out_(::dup(1)), err_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_, err_;
};

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (minutes < 4 || runs < 1) {
    std::fprintf(stderr, "usage: bench_export [minutes>=4] [runs>=1]\n");
    return 2;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string tmp = benchclip::MakeTempDir("bench_export");
  const std::string res = tmp + "/storage/data/cam/1920-1080";
  fs::create_directories(res);
  fs::create_directories(tmp + "/copy");
  ::setenv("HOME", tmp.c_str(), 1);

  benchclip::MakeClip(tmp + "/clip.h264", 60);
  auto aus = benchclip::AccessUnits(benchclip::ReadAll(tmp + "/clip.h264"));
  std::fprintf(stderr, "writing and converting %d minutes...\n", minutes);
  double indexSeconds = 0;
  uint64_t tsBytes = 0;
  for (int n = 0; n < minutes; ++n) {
    benchclip::WriteSegment(res + "/" + stem(n) + ".tavex", aus, int64_t{n} * 60 * 90000);
    std::optional<Quiet> quiet(std::in_place);
    auto c = reader::unpacker::convertSegment(res, stem(n) + ".tavex", support::log::Discard());
    quiet.reset();
    if (c.Result != reader::unpacker::Conversion::kDone) {
      std::fprintf(stderr, "conversion of minute %d failed\n", n);
      return 1;
    }
    fs::remove(res + "/" + stem(n) + ".tavex");
    const std::string ts = res + "/" + stem(n) + ".ts";
    tsBytes += fs::file_size(ts);
    const auto t = Clock::now();
    if (!reader::frames::WriteFor(ts)) return 1;
    indexSeconds += SecondsSince(t);
  }

  // One more minute, converted below alone and beside ten exports.
  const std::string extra = stem(minutes) + ".tavex";
  benchclip::WriteSegment(res + "/" + extra, aus, int64_t{minutes} * 60 * 90000);
  // The commands' peak RSS counts from the fork: this process keeps little from here on.
  std::vector<benchclip::AccessUnit>().swap(aus);
  ::malloc_trim(0);
  const std::string reader = READER_BIN;
  const std::string quiet = " 2>/dev/null";
  // 3 minutes from 10:10:00.52 on, and the three minutes' streams joined by ffmpeg.
  const std::string three = reader + " export --camera cam --resolution 1920-1080 --from " +
                            rfc3339(10, 0.52) + " --to " + rfc3339(13, 0.52) + " -o " + tmp +
                            "/three.mp4" + quiet;
  std::ofstream(tmp + "/list.txt")
      << "file '" << res << "/" << stem(10) << ".ts'\nfile '" << res << "/" << stem(11)
      << ".ts'\nfile '" << res << "/" << stem(12) << ".ts'\n";
  const std::string ffmpeg = "ffmpeg -nostdin -v error -y -f concat -safe 0 -i " + tmp +
                             "/list.txt -c copy -movflags +faststart " + tmp + "/ffmpeg.mp4";
  timeRun(three, 1);  // into the page cache
  const Timed threeRun = timeRun(three, runs);
  const std::string all = reader + " export --camera cam --resolution 1920-1080 --from " +
                          rfc3339(0, 0) + " --to " + rfc3339(minutes, 0) + " -o " + tmp +
                          "/all.mp4" + quiet;
  timeRun(all, 1);
  const Timed allRun = timeRun(all, runs);
  const Timed ffmpegRun = timeRun(ffmpeg, runs);
  const Timed cpRun = timeRun("cp " + res + "/*.ts " + tmp + "/copy/", runs);
  const double exportBytes = static_cast<double>(fs::file_size(tmp + "/all.mp4"));

  // Publishing beside exports: the conversion of a minute alone, then while ten exports of the
  // whole hour run (to /dev/null).
  auto convertExtra = [&] {
    const auto t = Clock::now();
    std::optional<Quiet> q(std::in_place);
    auto c = reader::unpacker::convertSegment(res, extra, support::log::Discard());
    q.reset();
    const double seconds = SecondsSince(t);
    if (c.Result != reader::unpacker::Conversion::kDone) std::exit(1);
    fs::remove(res + "/" + stem(minutes) + ".ts");
    fs::remove(res + "/" + stem(minutes) + ".frames");
    return seconds;
  };
  const double alone = convertExtra();
  std::vector<pid_t> exports;
  const std::string toNull = reader + " export --camera cam --resolution 1920-1080 --from " +
                             rfc3339(0, 0) + " --to " + rfc3339(minutes, 0) + " -o /dev/null" +
                             quiet;
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("exec " + toNull).c_str(), nullptr);
      ::_exit(127);
    }
    exports.push_back(pid);
  }
  const double beside = convertExtra();
  for (pid_t pid : exports) ::waitpid(pid, nullptr, 0);

  std::printf("frame index at conversion: %.1f ms per minute (%.0f KB per minute index)\n",
              indexSeconds * 1000 / minutes,
              static_cast<double>(fs::file_size(res + "/" + stem(0) + ".frames")) / 1024);
  std::printf("3-minute export: reader %.3f s, ffmpeg concat -c copy +faststart %.3f s: %.1fx\n",
              threeRun.Seconds, ffmpegRun.Seconds, ffmpegRun.Seconds / threeRun.Seconds);
  std::printf(
      "%d-minute export (%.0f MB): reader %.3f s, cp of the .ts (%.0f MB) %.3f s: %.2fx cp\n",
      minutes, exportBytes / 1e6, allRun.Seconds, static_cast<double>(tsBytes) / 1e6, cpRun.Seconds,
      allRun.Seconds / cpRun.Seconds);
  std::printf(
      "peak RSS: reader export %.1f MiB for 3 minutes, %.1f MiB for %d minutes; ffmpeg "
      "%.1f MiB\n",
      threeRun.PeakMiB, allRun.PeakMiB, minutes, ffmpegRun.PeakMiB);
  std::printf(
      "conversion of a minute (with its frame index): %.3f s alone, %.3f s beside ten "
      "exports of the %d minutes\n",
      alone, beside, minutes);
  fs::remove_all(tmp);
  return 0;
}
