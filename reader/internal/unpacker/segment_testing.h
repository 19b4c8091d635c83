// Test-only: H.264 clips made with ffmpeg and segment files made of them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/h264/annexb.h"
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

// An audio record as the writer stores it: 8 kHz ticks of its first sample, 16-bit samples.
struct AudioRecord {
  int64_t Pts = 0;
  std::vector<uint8_t> Samples;
};

// Writes a segment file of the given access units, 40 ms apart or at pts0 plus the given
// times, and optional audio records: silent ones after every third picture, or the given ones,
// each before the first picture that does not come earlier.
inline void WriteSegment(const std::string& path, const std::vector<AccessUnit>& aus, int64_t pts0,
                         bool audio = false, std::span<const int64_t> times = {},
                         const std::vector<AudioRecord>& sound = {}) {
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
