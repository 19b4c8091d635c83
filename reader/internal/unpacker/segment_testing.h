// Test-only: H.264 and H.265 clips made with ffmpeg and segment files made of them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/h264/annexb.h"
#include "media/h265/h265_testing.h"
#include "support/testing/subprocess.h"
#include "support/unique_fd.h"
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

// The md5 of each picture ffmpeg decodes from a file, in display order.
inline std::vector<std::string> FrameMd5s(const std::string& path) {
  std::string out = path + ".md5";
  std::string cmd = "timeout 60 ffmpeg -nostdin -v error -y -i '" + path +
                    "' -map 0:v -f framemd5 '" + out + "' 2>/dev/null";
  std::vector<std::string> md5s;
  if (std::system(cmd.c_str()) != 0) return md5s;
  std::istringstream lines(ReadFile(out));
  std::filesystem::remove(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5s;
}

// An H.265 clip of testsrc2 at 25 fps: its access units in decoding order with their
// presentation times (90 kHz, through Matroska, which keeps them), and the md5 of every picture.
struct HevcClip {
  std::vector<AccessUnit> Aus;
  std::vector<int64_t> Times;
  std::vector<std::string> Md5s;
};

// Empty when ffmpeg with libx265 is missing.
inline HevcClip MakeHevcClip(const std::string& dir, const std::string& x265Params, int frames,
                             const std::string& size = "320x240") {
  const std::string mkv = dir + "/clip.mkv", raw = dir + "/clip.hevc", times = dir + "/clip.pts";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
      std::to_string(frames) +
      " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params log-level=none:" + x265Params +
      " '" + mkv + "' && ffmpeg -nostdin -v error -y -i '" + mkv + "' -c copy -f hevc '" + raw +
      "' && ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + mkv + "' > '" + times + "'";
  HevcClip c;
  if (std::system(cmd.c_str()) != 0) return c;
  const std::string data = ReadFile(raw);
  c.Aus = h265::test::SplitAccessUnits(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  std::istringstream lines(ReadFile(times));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) c.Times.push_back(std::stoll(line) * 90);  // Matroska's milliseconds
  }
  c.Md5s = FrameMd5s(raw);
  if (c.Times.size() != c.Aus.size() || c.Md5s.size() != static_cast<size_t>(frames)) return {};
  return c;
}

// An audio record as the writer stores it: 8 kHz ticks of its first sample, 16-bit samples.
struct AudioRecord {
  int64_t Pts = 0;
  std::vector<uint8_t> Samples;
};

// Writes a segment file of the given access units (of type video), 40 ms apart or at pts0 plus
// the given times, and optional audio records: silent ones after every third picture, or the given
// ones, each before the first picture that does not come earlier.
inline void WriteSegment(const std::string& path, const std::vector<AccessUnit>& aus, int64_t pts0,
                         bool audio = false, std::span<const int64_t> times = {},
                         const std::vector<AudioRecord>& sound = {},
                         uint8_t video = writer::storage::kH264AccessUnit) {
  auto file = writer::storage::File::Create(path);
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE(writer::storage::WriteInt32(*file, 4));
  ASSERT_TRUE(file->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("cam1"), 4)));
  writer::storage::Segment seg;
  seg.Date = "14-05-00_01-04-2025";
  seg.Duration = "60";
  ASSERT_TRUE(writer::storage::WriteHeader(*file, seg));
  size_t nextSound = 0;
  auto soundUpTo = [&](int64_t pts90) {
    for (; nextSound < sound.size() && sound[nextSound].Pts * 90000 <= pts90 * 8000; ++nextSound) {
      seg.Packet = {};
      seg.Packet.Type = writer::storage::kAudioSamples;
      seg.Packet.Pts = sound[nextSound].Pts;
      seg.Packet.LPCMSamples = sound[nextSound].Samples;
      ASSERT_TRUE(writer::storage::WriteInterleavedPacket(*file, seg));
    }
  };
  for (size_t k = 0; k < aus.size(); ++k) {
    soundUpTo(pts0 + (times.empty() ? static_cast<int64_t>(k) * 3600 : times[k]));
    seg.Packet = {};
    seg.Packet.Type = video;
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
  soundUpTo(INT64_MAX / 90000);
  ASSERT_TRUE(file->Close());
}

// Holds the lock the writer holds on the file it is filling, until destroyed.
class WriterHold {
 public:
  explicit WriterHold(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX), 0) << path;
  }
  void Release() { (void)fd_.reset(); }

 private:
  support::UniqueFd fd_;
};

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
