// The reader's start-up and steady cost with a day and with a month of archive, side by side.
//
//   bench_reader_archive [cameras=10] [resolutions=2] [minutes=20]
//
// Builds, in a temporary directory, two storage trees of cameras x resolutions directories
// (20 camera-resolutions by default): one holding a day (1440) and one a month (43200) of tiny
// published minutes (a .ts of one small picture each, hard links of one file, so the trees cost
// directory entries rather than disk) and the segment file being recorded. Per tree:
// 1. a first start of the reader's camera work (reader::unpacker::Cameras, as `reader` runs it, in
//    this process) over streams it has never seen: it measures each once and writes its index;
// 2. a restart, timed: seconds until every resolution's playlists are written again, and the
//    bytes read meanwhile (rchar of /proc/self/io: every read(2) of the process);
// 3. `minutes` minutes recorded by a simulated writer, as fast as they are published: in every
//    directory a new segment file finishes the previous one, which the reader converts and
//    publishes; CPU (user + system of the reader's threads) and bytes written (wchar of
//    /proc/self/io less the simulated writer's segment files) per published minute, and the delay
//    from the new file's creation to the finished one's entry in the live playlist;
// 4. the heap in use by the restarted reader (mallinfo2), per camera-resolution.
// Targets: the restart writes its first playlists within 5 s and reads less than 1 MB per
// camera-resolution with a month; CPU and bytes written per published minute, and the heap, at a
// month within 1.3 times a day's.
// The muxer's per-access-unit lines go to /dev/null. Needs ffmpeg for the one picture.
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/storage/clip.h"
#include "reader/internal/unpacker/proc.h"
#include "support/log/logger.h"

namespace {

namespace fs = std::filesystem;
using benchclip::Clock;
using benchclip::SecondsSince;

// Minute i of an archive that ends at 23:59 of 19 December 2026.
std::string name(int i, int total, const char* ext) {
  const int fromEnd = total - 1 - i;
  const int day = 19 - fromEnd / 1440;  // a month back stays within 2026
  const int inDay = 1439 - fromEnd % 1440;
  int d = day, m = 12;
  if (d < 1) {
    d += 30;
    m = 11;
  }
  char out[80];
  std::snprintf(out, sizeof out, "%02d-%02d-00_%02d-%02d-2026_videoFragment_%d.%s", inDay / 60,
                inDay % 60, d, m, i, ext);
  return out;
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The reader's threads: the process less this (the simulated writer and the waiting).
double readerCpuSeconds() { return cpuSeconds(RUSAGE_SELF) - cpuSeconds(RUSAGE_THREAD); }

uint64_t procIo(const std::string& which) {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == which) return v;
  }
  return 0;
}
uint64_t bytesRead() { return procIo("rchar:"); }
uint64_t bytesWritten() { return procIo("wchar:"); }

bool contains(const std::string& path, const std::string& what) {
  std::ifstream f(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  return text.find(what) != std::string::npos;
}

int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct Result {
  double FirstStart = 0;
  double Restart = 0;
  double ReadPerDir = 0;
  double CpuPerMinute = 0;
  double WorstDelay = 0;
  double MeanDelay = 0;
  double WrittenPerMinute = 0;
  double HeapPerDir = 0;
};

// Waits until done() holds, up to limit seconds; false on time-out.
template <typename F>
bool waitFor(F done, double limit) {
  auto t = Clock::now();
  while (!done()) {
    if (SecondsSince(t) > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A segment file as the writer makes one: locked before its name appears, the lock held while it
// is the newest (the reader publishes a minute once its writer lets go of it). The open lock.
int lockedSegment(const std::string& path, std::vector<benchclip::AccessUnit>& picture) {
  const std::string part = path + ".part";
  benchclip::WriteSegment(part, picture);
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "locking %s failed\n", path.c_str());
    std::exit(1);
  }
  return fd;
}

Result run(const std::string& root, int cameras, int resolutions, int total, int minutes,
           std::vector<benchclip::AccessUnit>& picture, const std::string& stream) {
  Result r;
  const std::string data = root + "/storage/data";
  std::vector<std::string> dirs;
  std::vector<int> locks;  // of each directory's newest segment
  for (int c = 0; c < cameras; ++c) {
    for (int k = 0; k < resolutions; ++k) {
      std::string cam = "cam" + std::to_string(c);
      std::string dir = data + "/" + cam + "/" + std::to_string(320 * (k + 1)) + "-240";
      fs::create_directories(dir);
      dirs.push_back(dir);
      const std::string first = dir + "/" + name(0, total, "ts");
      fs::copy_file(stream, first);
      for (int i = 1; i < total; ++i) fs::create_hard_link(first, dir + "/" + name(i, total, "ts"));
      locks.push_back(lockedSegment(dir + "/" + name(total, total + 1, "tavex"), picture));
    }
  }
  setenv("HOME", root.c_str(), 1);
  auto log = support::log::Discard();
  auto live = [](const std::string& dir) {
    std::string cam = fs::path(dir).parent_path().filename();
    return dir + "/Live" + cam + ".m3u8";
  };

  // 1. First start: nothing measured yet.
  {
    auto t = Clock::now();
    reader::unpacker::Cameras reader("storage", log, reader::unpacker::ProcOptions{});
    if (!reader.Discover()) std::exit(1);
    for (const auto& d : dirs) {
      if (!waitFor([&] { return fs::exists(live(d)); }, 600)) std::exit(1);
    }
    r.FirstStart = SecondsSince(t);
  }
  // 2. Restart.
  std::vector<int64_t> before;
  for (const auto& d : dirs) before.push_back(mtimeNs(live(d)));
  const uint64_t read0 = bytesRead();
  const size_t heap0 = mallinfo2().uordblks;
  auto t = Clock::now();
  reader::unpacker::Cameras reader("storage", log, reader::unpacker::ProcOptions{});
  if (!reader.Discover()) std::exit(1);
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (!waitFor([&] { return mtimeNs(live(dirs[i])) != before[i]; }, 600)) std::exit(1);
  }
  r.Restart = SecondsSince(t);
  r.ReadPerDir = static_cast<double>(bytesRead() - read0) / static_cast<double>(dirs.size());

  // 3. Steady: minute `total + m` begins, minute `total + m - 1` is published. The start-up's
  // last steps (the day playlists, the listing of the segment files) end first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  r.HeapPerDir =
      static_cast<double>(mallinfo2().uordblks - heap0) / static_cast<double>(dirs.size());
  const double cpu0 = readerCpuSeconds();
  const uint64_t written0 = bytesWritten();
  uint64_t segments = 0;
  double delays = 0;
  for (int m = 1; m <= minutes; ++m) {
    const int n = total + m;
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string seg = dirs[i] + "/" + name(n, n + 1, "tavex");
      const int lock = lockedSegment(seg, picture);
      ::close(locks[i]);  // the previous minute is done
      locks[i] = lock;
      segments += fs::file_size(seg);
    }
    auto created = Clock::now();
    const std::string done = name(n - 1, n, "ts");
    for (const auto& d : dirs) {
      if (!waitFor([&] { return contains(live(d), done); }, 60)) {
        std::fprintf(stderr, "not published: %s/%s\n", d.c_str(), done.c_str());
        std::exit(1);
      }
      r.WorstDelay = std::max(r.WorstDelay, SecondsSince(created));
    }
    delays += SecondsSince(created);
    // A breath between minutes, as a recorder gives (a minute): files deleted a moment ago
    // make ext4 look further for a free inode, which a burst of minutes would make count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  r.CpuPerMinute = (readerCpuSeconds() - cpu0) / (minutes * static_cast<double>(dirs.size()));
  for (int fd : locks) ::close(fd);
  r.WrittenPerMinute = static_cast<double>(bytesWritten() - written0 - segments) /
                       (minutes * static_cast<double>(dirs.size()));
  r.MeanDelay = delays / minutes;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int cameras = argc > 1 ? std::atoi(argv[1]) : 10;
  const int resolutions = argc > 2 ? std::atoi(argv[2]) : 2;
  const int minutes = argc > 3 ? std::atoi(argv[3]) : 20;
  if (cameras < 1 || resolutions < 1 || cameras * resolutions > 400 || minutes < 1) {
    std::fprintf(stderr, "usage: bench_reader_archive [cameras=10] [resolutions=2] [minutes=20]\n");
    return 2;
  }
  const std::string dir = benchclip::MakeTempDir("orvbench-archive-");
  // One small picture: the playlist path is what is measured, not the muxing.
  benchclip::TimeCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 "
      "-frames:v 1 -c:v libx264 -x264-params aud=1 -f h264 " +
          dir + "/one.h264",
      1);
  std::vector<benchclip::AccessUnit> picture =
      benchclip::AccessUnits(benchclip::ReadAll(dir + "/one.h264"));
  const std::string segment = dir + "/one.tavex";
  benchclip::WriteSegment(segment, picture);
  if (reader::unpacker::convertSegment(dir, "one.tavex", support::log::Discard()).Result !=
      reader::unpacker::Conversion::kDone) {
    std::fprintf(stderr, "the picture did not convert\n");
    return 1;
  }
  const std::string stream = dir + "/one.ts";

  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (savedOut < 0 || savedErr < 0 || devNull < 0) return 1;
  struct Size {
    const char* Label;
    int Minutes;
  };
  const Size sizes[] = {{"day", 1440}, {"month", 43200}};
  std::vector<Result> results;
  for (const auto& s : sizes) {
    if (const char* only = std::getenv("ORV_BENCH_ONLY"); only && std::string(only) != s.Label) {
      results.push_back(Result{});
      continue;
    }
    std::fprintf(stderr, "%s: %d camera-resolutions x %d minutes...\n", s.Label,
                 cameras * resolutions, s.Minutes);
    std::fflush(stdout);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    results.push_back(
        run(dir + "/" + s.Label, cameras, resolutions, s.Minutes, minutes, picture, stream));
    std::fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    fs::remove_all(dir + "/" + s.Label);
  }
  std::printf("%d camera-resolutions, %d published minutes each per size\n", cameras * resolutions,
              minutes);
  std::printf("%-7s %12s %12s %14s %16s %14s %14s %16s %14s\n", "archive", "first start",
              "restart s", "KB read/dir", "CPU ms/minute", "mean delay s", "worst delay s",
              "KB written/min", "heap KB/dir");
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    std::printf("%-7s %12.2f %12.2f %14.1f %16.3f %14.3f %14.3f %16.1f %14.1f\n", sizes[i].Label,
                r.FirstStart, r.Restart, r.ReadPerDir / 1024, r.CpuPerMinute * 1000, r.MeanDelay,
                r.WorstDelay, r.WrittenPerMinute / 1024, r.HeapPerDir / 1024);
  }
  std::printf(
      "month / day: CPU per published minute %.2f, bytes written per published minute "
      "%.2f, heap %.2f (target: each within 1.30)\n",
      results[1].CpuPerMinute / results[0].CpuPerMinute,
      results[1].WrittenPerMinute / results[0].WrittenPerMinute,
      results[1].HeapPerDir / results[0].HeapPerDir);
  std::printf(
      "restart with a month: %.2f s (target: under 5 s), %.0f KB read per "
      "camera-resolution (target: under 1024 KB)\n",
      results[1].Restart, results[1].ReadPerDir / 1024);
  fs::remove_all(dir);
  return 0;
}
