// Writing and reading back one segment file against `cp` of the same bytes.
//
//   bench_storage [seconds=60] [runs=5]
//
// Makes `seconds` of 1080p H.264 at 4 Mbit/s with ffmpeg, splits it into access units in memory,
// and writes them as one segment file through the segment writer (WriteHeader,
// WriteInterleavedPacket to a writer::storage::File). The file is then read back and parsed with
// ReadSegmentFile over a FileSource, and copied by cp; all three use the page cache, which the
// first write has warmed. `cat >/dev/null` is shown as the cost of reading alone. Each step runs
// `runs` times; the best wall time counts. Files live in a temporary directory, removed after.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/storage/clip.h"
#include "reader/internal/unpacker/unpack.h"

namespace {

using benchclip::Clock;
using benchclip::SecondsSince;

// Touches every NAL unit, so the parse cannot be skipped, and counts what it saw.
class Counter : public reader::unpacker::SegmentVisitor {
 public:
  support::Status OnPacket(writer::storage::InterleavedPacket& packet) override {
    ++packets;
    for (const auto& nal : packet.H264AUs) {
      bytes += nal.size();
      check += nal.empty() ? 0 : nal[0];
    }
    return {};
  }
  size_t packets = 0;
  size_t bytes = 0;
  uint64_t check = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (seconds < 1 || runs < 1) {
    std::fprintf(stderr, "usage: bench_storage [seconds=60] [runs=5]\n");
    return 2;
  }
  const std::string dir = benchclip::MakeTempDir("orvbench-storage-");
  const std::string in = dir + "/in.h264";
  const std::string seg = dir + "/seg.tavex";
  benchclip::MakeClip(in, seconds);
  std::vector<benchclip::AccessUnit> aus = benchclip::AccessUnits(benchclip::ReadAll(in));
  size_t nalBytes = 0;
  for (const auto& au : aus) {
    for (const auto& nal : au) nalBytes += nal.size();
  }

  double writeBest = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    benchclip::WriteSegment(seg, aus);
    writeBest = std::min(writeBest, SecondsSince(t));
  }
  const double fileMB = static_cast<double>(std::filesystem::file_size(seg)) / 1e6;

  double readBest = 1e9;
  Counter last;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    auto source = reader::unpacker::FileSource::Open(seg);
    if (!source) {
      std::fprintf(stderr, "open: %s\n", source.error().Text().c_str());
      return 1;
    }
    Counter counter;
    auto read = reader::unpacker::ReadSegmentFile(*source, counter);
    if (!read) {
      std::fprintf(stderr, "read: %s\n", read.error().Error.Text().c_str());
      return 1;
    }
    readBest = std::min(readBest, SecondsSince(t));
    last = counter;
  }
  if (last.packets != aus.size() || last.bytes != nalBytes) {
    std::fprintf(stderr, "read back %zu packets, %zu bytes; wrote %zu, %zu\n", last.packets,
                 last.bytes, aus.size(), nalBytes);
    return 1;
  }

  const double cpBest = benchclip::TimeCommand("cp " + seg + " " + dir + "/cp.tavex", runs);
  const double catBest = benchclip::TimeCommand("cat " + seg + " >/dev/null", runs);

  std::printf("segment: %zu access units, %.1f MB of NAL units, file %.1f MB (best of %d runs)\n",
              aus.size(), static_cast<double>(nalBytes) / 1e6, fileMB, runs);
  std::printf("%-22s %9s %10s\n", "step", "seconds", "MB/s");
  std::printf("%-22s %9.4f %10.1f\n", "write (segment writer)", writeBest, fileMB / writeBest);
  std::printf("%-22s %9.4f %10.1f\n", "read+parse (unpacker)", readBest, fileMB / readBest);
  std::printf("%-22s %9.4f %10.1f\n", "cp", cpBest, fileMB / cpBest);
  std::printf("%-22s %9.4f %10.1f\n", "cat >/dev/null", catBest, fileMB / catBest);
  std::printf("read+parse vs cp: %.2fx the speed of cp (target: at least 0.5x)\n",
              cpBest / readBest);
  std::filesystem::remove_all(dir);
  return 0;
}
