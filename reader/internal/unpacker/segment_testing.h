// Test-only: H.264 clips made with ffmpeg and segment files made of them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/h264/annexb.h"
#include "support/testing/subprocess.h"
#include "writer/pkg/storage/file.h"

namespace reader::unpacker::test {

using support::test::ReadFile;

using AccessUnit = std::vector<std::vector<uint8_t>>;

// H.264 access units of a short test clip, without start codes or delimiters, as a camera sends
// them over RTP.
inline std::vector<AccessUnit> MakeClip(const std::string& dir,
                                        const std::string& size = "160x120") {
  std::string out = dir + "/clip.h264";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                    ":rate=25 -t 2 -c:v libx264 "
                    "-preset ultrafast -bf 0 -g 25 -x264-params aud=1 -f h264 " +
                    out;
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string data = ReadFile(out);
  return h264::CopyAccessUnits(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Writes a segment file of the given access units, 40 ms apart or at pts0 plus the given
// times, and optional audio records.
inline void WriteSegment(const std::string& path, const std::vector<AccessUnit>& aus, int64_t pts0,
                         bool audio = false, std::span<const int64_t> times = {}) {
  auto file = writer::storage::File::Create(path);
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE(writer::storage::WriteInt32(*file, 4));
  ASSERT_TRUE(file->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("cam1"), 4)));
  writer::storage::Segment seg;
  seg.Date = "14-05-00_01-04-2025";
  seg.Duration = "60";
  ASSERT_TRUE(writer::storage::WriteHeader(*file, seg));
  for (size_t k = 0; k < aus.size(); ++k) {
    seg.Packet = {};
    seg.Packet.Type = writer::storage::kH264AccessUnit;
    seg.Packet.Pts = pts0 + (times.empty() ? static_cast<int64_t>(k) * 3600 : times[k]);
    seg.Packet.H264AUs = aus[k];
    ASSERT_TRUE(writer::storage::WriteInterleavedPacket(*file, seg));
    // One AAC frame's worth of 16-bit samples (1024, 128 ms) after every third picture.
    if (audio && k % 3 == 0) {
      seg.Packet = {};
      seg.Packet.Type = writer::storage::kAudioSamples;
      seg.Packet.Pts = (pts0 + static_cast<int64_t>(k) * 3600) * 8000 / 90000;
      seg.Packet.LPCMSamples.assign(2 * 1024, 0);
      ASSERT_TRUE(writer::storage::WriteInterleavedPacket(*file, seg));
    }
  }
  ASSERT_TRUE(file->Close());
}

// Frames ffprobe counts in a transport stream, or -1 when it can't read it.
inline int CountFrames(const std::string& ts) {
  std::string out = ts + ".count";
  std::string cmd =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      ts + "' > '" + out + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  std::string text = ReadFile(out);
  std::filesystem::remove(out);
  return text.empty() ? -1 : std::atoi(text.c_str());
}

}  // namespace reader::unpacker::test
