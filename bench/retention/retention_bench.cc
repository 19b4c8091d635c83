// Deletion throughput of the reader's retention: a tree of cameras x minutes of tiny segment and
// transport stream files on a file system whose free space is under the floor; one pass brings it
// back above. Prints the seconds it took, the CPU it used and the minutes deleted per second,
// beside what 200 cameras at 4 Mbit/s need (200 minutes a minute).
//
// Usage: retention_bench DIR [cameras=200] [minutes=1440] [floor-MiB]
// DIR should be the root of a small tmpfs (run.sh mounts one); the floor defaults to the free
// space after the tree was made plus a tenth of the tree.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "camcore/proto/common/timestamp.h"
#include "reader/internal/retention/retention.h"
#include "support/log/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [cameras] [minutes] [floor-MiB]\n", argv[0]);
    return 2;
  }
  const std::string data = std::string(argv[1]) + "/data";
  const int cameras = argc > 2 ? std::atoi(argv[2]) : 200;
  const int count = argc > 3 ? std::atoi(argv[3]) : 1440;
  setenv("TZ", "UTC", 1);
  const auto start = floor<days>(system_clock::now()) - days{2};
  const auto written = fs::file_time_type::clock::now() - hours{24};

  auto t0 = steady_clock::now();
  const std::string payload(100, 'x');
  for (int c = 0; c < cameras; ++c) {
    fs::path dir = fs::path(data) / ("cam" + std::to_string(c)) / "1920-1080";
    fs::create_directories(dir);
    for (int n = 0; n < count; ++n) {
      std::string stem = camcore::common::TimestampText(start + minutes{n}) + "_videoFragment_" +
                         std::to_string(n);
      for (const char* ext : {".tavex", ".ts"}) {
        fs::path p = dir / (stem + ext);
        std::ofstream(p) << payload;
        fs::last_write_time(p, written);
      }
    }
  }
  double makeSeconds = duration<double>(steady_clock::now() - t0).count();

  auto space = reader::retention::FileSystemSpace()(data);
  if (!space) {
    std::fprintf(stderr, "%s\n", space.error().Text().c_str());
    return 1;
  }
  uint64_t perMinute = 0;
  {
    struct stat st {};
    std::string any = (fs::path(data) / "cam0" / "1920-1080").string();
    for (const auto& e : fs::directory_iterator(any)) {
      if (::stat(e.path().c_str(), &st) == 0)
        perMinute += static_cast<uint64_t>(st.st_blocks) * 512;
      break;
    }
    perMinute *= 2;
  }
  const uint64_t tree = perMinute * static_cast<uint64_t>(cameras) * static_cast<uint64_t>(count);
  reader::retention::Settings s;
  s.MinFreePercent = 0;
  s.MinFreeBytes = argc > 4 ? std::strtoull(argv[4], nullptr, 10) << 20 : space->Free + tree / 10;

  auto log = std::make_shared<support::log::Logger>(
      std::vector<std::shared_ptr<support::log::Sink>>{support::log::FdSink(1)});
  reader::retention::Retention r(data, s, reader::retention::FileSystemSpace(),
                                 support::SystemClock(), log);
  double cpu0 = CpuSeconds();
  auto w0 = steady_clock::now();
  reader::retention::PassResult res = r.Pass();
  double wall = duration<double>(steady_clock::now() - w0).count();
  double cpu = CpuSeconds() - cpu0;
  auto after = reader::retention::FileSystemSpace()(data);

  std::printf("tree: %d cameras x %d minutes (%zu files, made in %.1f s), %llu bytes on disk\n",
              cameras, count, static_cast<size_t>(cameras) * count * 2, makeSeconds,
              static_cast<unsigned long long>(tree));
  std::printf("floor %llu MiB, free before %llu MiB, after %llu MiB (%s)\n",
              static_cast<unsigned long long>(s.MinFreeBytes >> 20),
              static_cast<unsigned long long>(space->Free >> 20),
              static_cast<unsigned long long>(after ? after->Free >> 20 : 0),
              after && after->Free >= s.MinFreeBytes ? "above the floor" : "STILL UNDER");
  std::printf(
      "pass: %.3f s wall, %.3f s CPU, %llu minutes (%llu files) deleted: %.0f minutes/s; "
      "200 cameras need 3.3 minutes/s\n",
      wall, cpu, static_cast<unsigned long long>(res.Minutes),
      static_cast<unsigned long long>(res.Files), static_cast<double>(res.Minutes) / wall);
  return 0;
}
