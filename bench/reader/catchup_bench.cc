// The reader catching up on one-minute segments, side by side with `ffmpeg -c copy` of the same
// content and `cp` of the same segment files.
//
//   bench_reader_catchup [segments=60] [runs=1]
//
// Makes one minute of 1080p H.264 at 4 Mbit/s with ffmpeg (libx264 ultrafast, testsrc2), stores
// its access units as segment files with the segment writer:
// segments+1 numbered files of <tmp>/storage/data/cam/1920-1080, one minute apart (in names and
// times), the last the newest. The timed part is one pass of the reader's own conversion task
// (reader::unpacker::conversionTask with a manual clock, so its pause after the directory visit
// costs nothing): it picks every file but the newest and converts each to .ts through the
// MpegtsMuxer, each synced and renamed into place. The muxer's counter line on stdout and "pts:"
// line on stderr per access unit are still written, to /dev/null (stdout and stderr are pointed
// there around the timed part). Beside it, in the same run: `cp` of the same segment files into
// another directory (no sync), and ffmpeg remuxing the same elementary stream, once per segment
// and once as one file of all segments back to back. MB/s are of the H.264 elementary stream,
// the same bytes for all. One more pass runs under strace (when installed) to count the reader's
// read and write calls and their sizes. Files live in a temporary directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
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

// One conversion pass over data, the camera's stdout and stderr lines sent to /dev/null;
// returns its wall time.
double conversionPass(const std::string& data, const support::log::LoggerPtr& log) {
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (savedOut < 0 || savedErr < 0 || devNull < 0) std::exit(1);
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
  close(savedOut);
  close(savedErr);
  close(devNull);
  return sec;
}

// Calls of one kind in an strace log: how many, and the bytes they moved.
struct Calls {
  uint64_t Count = 0;
  uint64_t Bytes = 0;
};
struct TraceCounts {
  Calls FileReads, FileWrites, LineWrites, Syncs;
};

// Reads "pid name(fd, ...) = n" lines; a call another thread interrupted comes as
// "pid name(fd, ... <unfinished ...>" and later "pid <... name resumed>...) = n". Writes to fd 1
// and 2 are the per-access-unit lines.
TraceCounts countCalls(const std::string& path) {
  TraceCounts c;
  std::map<std::string, std::pair<std::string, int>> unfinished;  // by pid: name, fd
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string pid = line.substr(0, blank);
    std::string_view rest = std::string_view(line).substr(blank + 1);
    std::string name;
    int fd = -1;
    if (rest.starts_with("<... ")) {
      auto it = unfinished.find(pid);
      if (it == unfinished.end()) continue;
      std::tie(name, fd) = it->second;
      unfinished.erase(it);
    } else {
      const size_t paren = rest.find('(');
      if (paren == std::string_view::npos) continue;
      name = std::string(rest.substr(0, paren));
      fd = std::atoi(std::string(rest.substr(paren + 1, 12)).c_str());
      if (rest.ends_with("<unfinished ...>")) {
        unfinished[pid] = {name, fd};
        continue;
      }
    }
    const size_t eq = rest.rfind(" = ");
    if (eq == std::string_view::npos) continue;
    const long long n = std::atoll(std::string(rest.substr(eq + 3, 24)).c_str());
    Calls* into = nullptr;
    if (name == "read" || name == "pread64") {
      into = &c.FileReads;
    } else if (name == "write" || name == "pwrite64") {
      into = fd == 1 || fd == 2 ? &c.LineWrites : &c.FileWrites;
    } else if (name == "fsync" || name == "fdatasync") {
      into = &c.Syncs;
    }
    if (into == nullptr) continue;
    ++into->Count;
    into->Bytes += n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  return c;
}

void printCalls(const char* what, const Calls& c) {
  std::printf("  %-28s %8llu calls %12.1f KB each\n", what,
              static_cast<unsigned long long>(c.Count),
              c.Count ? static_cast<double>(c.Bytes) / 1e3 / static_cast<double>(c.Count) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  auto records = std::make_shared<Records>();
  auto log = std::make_shared<support::log::Logger>(
      std::vector<std::shared_ptr<support::log::Sink>>{records});
  if (argc == 3 && std::string(argv[1]) == "--pass") {  // the pass traced by strace
    conversionPass(argv[2], log);
    return 0;
  }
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
  // Each minute its own times, as a camera's minutes have: the per-unit "pts:" lines differ.
  for (size_t i = 0; i < names.size(); ++i)
    benchclip::WriteSegment(resDir + "/" + names[i], aus, static_cast<int64_t>(i) * 60 * 90000);
  const double esMB = static_cast<double>(fs::file_size(in)) * segments / 1e6;
  const double segMB = static_cast<double>(fs::file_size(resDir + "/" + names[0])) * segments / 1e6;
  auto removeStreams = [&] {
    for (const auto& name : names) fs::remove(resDir + "/" + tsName(name));
  };

  double readerBest = 1e9;
  for (int r = 0; r < runs; ++r) {
    removeStreams();
    records->lines.clear();
    readerBest = std::min(readerBest, conversionPass(data, log));
  }
  int converted = 0;
  for (int i = 0; i < segments; ++i)
    converted += fs::exists(resDir + "/" + tsName(names[static_cast<size_t>(i)]));
  const bool newestLeft = !fs::exists(resDir + "/" + tsName(names.back()));
  const double tsMB = static_cast<double>(fs::file_size(resDir + "/" + tsName(names[0]))) / 1e6;

  // cp of the same segment files (all but the newest, as the pass reads), into a fresh directory.
  std::string segmentList;
  for (int i = 0; i < segments; ++i)
    segmentList += " " + resDir + "/" + names[static_cast<size_t>(i)];
  const std::string copies = dir + "/copies";
  const double cpBest = benchclip::TimeCommand(
      "rm -rf " + copies + " && mkdir " + copies + " && cp" + segmentList + " " + copies, runs);
  fs::remove_all(copies);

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
  fs::remove(all);

  std::optional<TraceCounts> trace;
  if (std::system("command -v strace >/dev/null") == 0) {
    removeStreams();
    const std::string log = dir + "/trace.txt";
    benchclip::TimeCommand(
        "strace -f -qq -e trace=read,write,pread64,pwrite64,fsync,fdatasync -o " + log + " " +
            fs::canonical("/proc/self/exe").string() + " --pass " + data,
        1);
    trace = countCalls(log);
  }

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
  std::printf("%-40s %9s %10s\n", "", "seconds", "MB/s");
  std::printf("%-40s %9.3f %10.1f\n", "reader (one conversion pass, synced)", readerBest,
              esMB / readerBest);
  std::printf("%-40s %9.3f %10.1f\n", "cp of the segment files (not synced)", cpBest,
              esMB / cpBest);
  std::printf("%-40s %9.3f %10.1f\n", "ffmpeg -c copy, once per segment", ffEachBest,
              esMB / ffEachBest);
  std::printf("%-40s %9.3f %10.1f\n", "ffmpeg -c copy, one joined file", ffAllBest,
              esMB / ffAllBest);
  std::printf(
      "reader vs ffmpeg: %.1fx per segment, %.1fx joined (target: at least 8x); reader / cp: "
      "%.2f (target: at most 2)\n",
      ffEachBest / readerBest, ffAllBest / readerBest, readerBest / cpBest);
  if (trace) {
    std::printf("system calls of one traced pass (strace):\n");
    printCalls("reads", trace->FileReads);
    printCalls("writes to files", trace->FileWrites);
    printCalls("writes to stdout and stderr", trace->LineWrites);
    printCalls("fsync and fdatasync", trace->Syncs);
  }
  fs::remove_all(dir);
  return converted == segments && newestLeft ? 0 : 1;
}
