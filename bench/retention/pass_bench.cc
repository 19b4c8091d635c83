// What a retention pass costs with a day and with a month of archive, side by side: in each of
// `dirs` resolution directories a day (1440) or a month (43200) of tiny minutes (empty .ts files)
// past their age limit one after the other, so that each pass, a minute later, deletes one minute
// per directory by age while a new one is recorded, as a reader with --keep-days does every
// minute. The first pass lists every directory; the next `passes` are what each minute then costs,
// with the listing again of each directory once its kept order has run out (every 1440 passes)
// spread over them. Prints CPU and wall per pass and the heap in use by the retention object; the
// ratio month / day of the pass is the figure (target: within 1.3). Run twice: as the reader runs
// it, taking each directory's next minutes from its archive's kept list (a stand-in here: the
// names in order, as the archive gives its oldest), and without an archive, listing the
// directories.
//
// Usage: bench_retention_pass DIR [dirs=20] [passes=1500]
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

struct Figures {
  double FirstCpu = 0, PassCpu = 0, PassWall = 0;
  double HeapMiB = 0;
  uint64_t Deleted = 0;
};

Figures run(const std::string& data, int dirs, int minutes, int passes, bool archive) {
  // The kept lists: published names in order, the oldest leaving as retention tells.
  std::vector<std::deque<std::string>> kept(static_cast<size_t>(dirs));
  const auto start = floor<days>(system_clock::now()) - days{40};
  const auto old = fs::file_time_type::clock::now() - days{41};
  for (int d = 0; d < dirs; ++d) {
    fs::path dir = fs::path(data) / ("cam" + std::to_string(d)) / "1920-1080";
    fs::create_directories(dir);
    for (int n = 0; n < minutes; ++n) {
      fs::path p = dir / (camcore::common::TimestampText(start + std::chrono::minutes{n}) +
                          "_videoFragment_" + std::to_string(n) + ".ts");
      std::ofstream{p};
      fs::last_write_time(p, old);
      kept[static_cast<size_t>(d)].push_back(p.filename().string());
    }
  }
  auto dirOf = [](const std::string& camera) { return std::stoul(camera.substr(3)); };
  reader::retention::RemovingStreams removing = [&](const std::string& camera, const std::string&,
                                                    const std::vector<std::string>& names) {
    auto& k = kept[dirOf(camera)];
    for (size_t i = 0; i < names.size() && !k.empty() && k.front() == names[i]; ++i) k.pop_front();
  };
  reader::retention::KnownMinutes known = [&](const std::string& camera, const std::string&,
                                              size_t n) -> std::optional<std::vector<std::string>> {
    const auto& k = kept[dirOf(camera)];
    return std::vector<std::string>(k.begin(),
                                    k.begin() + static_cast<std::ptrdiff_t>(std::min(n, k.size())));
  };
  // A day and a minute after the oldest minute: it alone is past the age limit, and each pass, a
  // minute on, finds one more per directory.
  support::ManualClock clock(start + days{1} + std::chrono::minutes{1});
  reader::retention::Settings s;
  s.KeepDays = 1;
  s.MinFreePercent = 0;
  s.MinFreeBytes = 0;
  const size_t heap0 = mallinfo2().uordblks;
  Figures f;
  {
    reader::retention::Retention r(data, s, reader::retention::FileSystemSpace(), clock,
                                   support::log::Discard(), nullptr, removing,
                                   archive ? known : reader::retention::KnownMinutes{});
    double c0 = CpuSeconds();
    f.Deleted += r.Pass().Minutes;
    f.FirstCpu = CpuSeconds() - c0;
    c0 = CpuSeconds();
    auto w0 = steady_clock::now();
    double outside = 0, outsideWall = 0;
    for (int i = 0; i < passes; ++i) {
      clock.Advance(std::chrono::minutes{1});
      // The newest minute of every directory, out of the timing.
      const double c1 = CpuSeconds();
      const auto w1 = steady_clock::now();
      for (int d = 0; d < dirs; ++d) {
        fs::path p = fs::path(data) / ("cam" + std::to_string(d)) / "1920-1080" /
                     (camcore::common::TimestampText(start + std::chrono::minutes{minutes + i}) +
                      "_videoFragment_" + std::to_string(minutes + i) + ".ts");
        std::ofstream{p};
        fs::last_write_time(p, old);
        kept[static_cast<size_t>(d)].push_back(p.filename().string());
      }
      outside += CpuSeconds() - c1;
      outsideWall += duration<double>(steady_clock::now() - w1).count();
      f.Deleted += r.Pass().Minutes;
    }
    f.PassCpu = (CpuSeconds() - c0 - outside) / passes;
    f.PassWall = (duration<double>(steady_clock::now() - w0).count() - outsideWall) / passes;
    f.HeapMiB = static_cast<double>(mallinfo2().uordblks - heap0) / (1 << 20);
  }
  fs::remove_all(data);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [dirs=20] [passes=1500]\n", argv[0]);
    return 2;
  }
  const int dirs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int passes = argc > 3 ? std::atoi(argv[3]) : 1500;
  if (dirs < 1 || passes < 1) return 2;
  setenv("TZ", "UTC", 1);
  std::printf("%d directories, %d passes after the first\n", dirs, passes);
  std::printf("%-18s %14s %16s %16s %12s %10s\n", "archive", "first pass s", "CPU ms/pass",
              "wall ms/pass", "heap MiB", "deleted");
  for (bool archive : {true, false}) {
    const Figures day = run(std::string(argv[1]) + "/day", dirs, 1440, passes, archive);
    const Figures month = run(std::string(argv[1]) + "/month", dirs, 43200, passes, archive);
    for (auto [label, f] : {std::pair{"day", day}, std::pair{"month", month}}) {
      std::printf("%-18s %14.3f %16.3f %16.3f %12.2f %10llu\n",
                  (std::string(label) + (archive ? "" : ", listed")).c_str(), f.FirstCpu,
                  f.PassCpu * 1000, f.PassWall * 1000, f.HeapMiB,
                  static_cast<unsigned long long>(f.Deleted));
    }
    std::printf("CPU per pass%s, month / day: %.2f (target: within 1.30)\n",
                archive ? "" : " (listing, no archive)", month.PassCpu / day.PassCpu);
  }
  return 0;
}
