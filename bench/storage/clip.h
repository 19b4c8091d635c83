// Shared by the storage and reader benchmarks: a 1080p H.264 clip made with ffmpeg, its access
// units as a camera sends them, segment files written with the real segment writer, and timing.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "media/h264/annexb.h"
#include "writer/pkg/storage/file.h"

namespace benchclip {

using Bytes = std::vector<uint8_t>;
using AccessUnit = std::vector<Bytes>;
using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs cmd through the shell `runs` times and returns the best wall time; exits on failure.
inline double TimeCommand(const std::string& cmd, int runs) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      std::exit(1);
    }
    best = std::min(best, SecondsSince(t));
  }
  return best;
}

// A fresh directory under the system's temporary directory; the caller removes it.
inline std::string MakeTempDir(const char* prefix) {
  std::string dir =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return dir;
}

inline Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// `seconds` of 1920x1080 at 25 fps and about 4 Mbit/s, without B-frames as cameras send it;
// aud=1 marks the access units for the splitter.
inline void MakeClip(const std::string& path, int seconds) {
  std::fprintf(stderr, "making %d s of 1080p H.264 at 4 Mbit/s...\n", seconds);
  TimeCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
          std::to_string(seconds * 25) +
          " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -b:v 4M -maxrate 4M -bufsize 8M"
          " -x264-params keyint=50:aud=1:force-cfr=1 -f h264 " +
          path,
      1);
}

// The access units of an Annex B stream, NAL units bare and delimiters dropped, as the RTP
// depacketiser hands them to the writer.
inline std::vector<AccessUnit> AccessUnits(const Bytes& s) { return h264::CopyAccessUnits(s); }

// Writes a segment file as the recorder does: StreamID, header, one record per access unit,
// 3600 ticks (40 ms at 90 kHz) apart from firstPts on. Each unit is lent to the record and given
// back, as the recorder moves its own in, so no copy is timed. Exits on failure.
inline void WriteSegment(const std::string& path, std::vector<AccessUnit>& aus,
                         int64_t firstPts = 0) {
  auto fail = [&](const support::Error& e) {
    std::fprintf(stderr, "writing %s: %s\n", path.c_str(), e.Text().c_str());
    std::exit(1);
  };
  auto file = writer::storage::File::Create(path);
  if (!file) fail(file.error());
  const std::string id = "cam";
  if (auto st = writer::storage::WriteInt32(*file, static_cast<int32_t>(id.size())); !st)
    fail(st.error());
  if (auto st = file->Write(std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
      !st) {
    fail(st.error());
  }
  writer::storage::Segment seg;
  seg.Date = "10-00-00_20-12-2026";
  seg.Duration = "60";
  if (auto st = writer::storage::WriteHeader(*file, seg); !st) fail(st.error());
  seg.Packet.Type = writer::storage::kH264AccessUnit;
  for (size_t i = 0; i < aus.size(); ++i) {
    seg.Packet.Pts = firstPts + static_cast<int64_t>(i) * 3600;
    std::swap(seg.Packet.H264AUs, aus[i]);
    auto st = writer::storage::WriteInterleavedPacket(*file, seg);
    std::swap(seg.Packet.H264AUs, aus[i]);
    if (!st) fail(st.error());
  }
  if (auto st = file->Close(); !st) fail(st.error());
}

}  // namespace benchclip
