// Checks what the muxer and the AAC encoder write against FFmpeg: an H.264 clip with B-frames
// made by the ffmpeg command line goes through MpegtsMuxer, and ffprobe and ffmpeg must read
// and decode the result without a single message.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h264/dts_extractor.h"
#include "media/h264/nalu.h"
#include "media/h264/sps.h"
#include "media/mpegts/inspect_testing.h"
#include "reader/internal/processor/g711_to_aac.h"
#include "reader/internal/processor/h264-aac_muxer.h"
#include "reader/internal/processor/helpers_testing.h"

namespace reader::processor {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Lines;
using test::Output;
using test::RunCommand;

// The stream-level lines of ffprobe's flat output (a transport stream lists its streams under
// the program as well).
std::vector<std::string> StreamLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(text)) {
    if (l.starts_with("streams.stream.")) out.push_back(l);
  }
  return out;
}

using test::ReadFile;
using test::Tone;

class FfmpegCheckTest : public test::TempDirTest {};

constexpr int kFrames = 75;  // three closed groups of 25 at 25 fps
constexpr int64_t kFrameTicks = 3600;
constexpr int64_t kStart = 60 * 90000;  // as in a session's second file

struct ClipCase {
  const char* Name;
  const char* X264;  // encoder options
  bool Reordered;    // whether the clip has B-frames
};

class ClipTest : public FfmpegCheckTest, public testing::WithParamInterface<ClipCase> {};

INSTANTIATE_TEST_SUITE_P(
    Encoders, ClipTest,
    testing::Values(ClipCase{"TwoBFrames", "-bf 2", true},
                    ClipCase{"ThreeBFramesNoPyramid", "-bf 3 -b-pyramid none", true},
                    ClipCase{"NoBFrames", "-bf 0", false},
                    ClipCase{"Baseline", "-profile:v baseline", false}),
    [](const testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.Name); });

TEST_P(ClipTest, ThroughTheMuxer) {
  const std::string clip = dir_ + "/clip.h264";
  Output gen =
      RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
                 std::to_string(kFrames) + " -pix_fmt yuv420p -c:v libx264 " + GetParam().X264 +
                 " -x264-params keyint=25:min-keyint=25:scenecut=0:aud=1 -f h264 " + clip);
  ASSERT_EQ(gen.Status, 0) << gen.Text;
  std::vector<std::vector<Bytes>> aus = h264::CopyAccessUnits(ReadFile(clip));
  ASSERT_EQ(aus.size(), static_cast<size_t>(kFrames));

  // Presentation times from the picture order count (8.2.1.1: the lsb wraps and the msb is
  // carried from the previous reference picture); x264 counts two per frame from each IDR.
  // With pic_order_cnt_type 2 display order is decoding order.
  std::optional<h264::Sps> sps;
  std::vector<int64_t> pts;
  int64_t groupStart = 0;
  int64_t prevMsb = 0;
  int64_t prevLsb = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    std::optional<int64_t> poc;
    for (const Bytes& n : aus[i]) {
      if (h264::IsType(n, h264::NaluType::kSps)) sps = *h264::ParseSps(n);
      const bool idr = h264::IsType(n, h264::NaluType::kIdr);
      if (!sps || !(idr || h264::IsType(n, h264::NaluType::kNonIdr))) continue;
      if (idr) {
        groupStart = static_cast<int64_t>(i);
        prevMsb = prevLsb = 0;
      }
      if (sps->PicOrderCntType == 2) {
        poc = 2 * (static_cast<int64_t>(i) - groupStart);
        continue;
      }
      const int64_t max = int64_t{1} << (sps->Log2MaxPicOrderCntLsbMinus4 + 4);
      const int64_t lsb = *h264::SlicePicOrderCntLsb(n, *sps);
      int64_t msb = prevMsb;
      if (lsb < prevLsb && prevLsb - lsb >= max / 2) msb += max;
      if (lsb > prevLsb && lsb - prevLsb > max / 2) msb -= max;
      poc = msb + lsb;
      if (h264::RefIdcOf(n) != 0) {
        prevMsb = msb;
        prevLsb = lsb;
      }
    }
    ASSERT_TRUE(poc) << "access unit " << i;
    pts.push_back(kStart + (groupStart + *poc / 2) * kFrameTicks);
  }

  H264ParameterSets format;
  Mpeg4AudioDescription audio;
  MpegtsMuxer m;
  m.FileName = dir_ + "/out.ts";
  m.H264Format = &format;
  m.Mpeg4AudioFormat = &audio;
  ASSERT_TRUE(m.Initialize());
  // The muxer prints a line per access unit; they are kept off the test's output, and so are
  // failures until the capture ends.
  std::vector<std::string> failures;
  auto check = [&](support::Status st, size_t i) {
    if (!st) failures.push_back("access unit " + std::to_string(i) + ": " + st.error().Text());
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Pictures of an earlier group first: they precede the file's first IDR and are dropped.
  for (size_t i = 30; i < 33; ++i)
    check(m.WriteH264(kStart - 90000 + static_cast<int64_t>(i) * kFrameTicks, aus[i]), i);
  for (size_t i = 0; i < aus.size(); ++i) {
    check(m.WriteH264(pts[i], aus[i]), i);
    if (i % 25 == 0) {
      // One audio record per second, 8 kHz ticks.
      auto aac = ConvertLPCMToAAC(Tone(8000, 440.0 + static_cast<double>(i)));
      if (!aac) failures.push_back(aac.error().Text());
      const int64_t audioPts = (kStart + static_cast<int64_t>(i) * kFrameTicks) * 8000 / 90000;
      if (aac) check(m.WriteAAC(std::vector<Bytes>{*aac}, audioPts), i);
    }
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, std::vector<std::string>{});
  ASSERT_TRUE(m.Close());
  const std::string out = m.FileName;

  // Our own reading: structure, and the parameter sets in front of every IDR access unit.
  mpegts::inspect::Parsed ts = mpegts::inspect::Parse(ReadFile(out));
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  size_t idrs = 0;
  size_t videoPes = 0;
  for (const mpegts::inspect::PesPacket& pes : ts.Pes) {
    if (pes.PID == 0x100) ++videoPes;
    if (pes.PID != 0x100 || !pes.RandomAccess) continue;
    ++idrs;
    const Bytes& p = pes.Payload;
    ASSERT_GE(p.size(), 12u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), (Bytes{0, 0, 0, 1, 0x09, 0xF0}));
    EXPECT_EQ(p[10], format.SPS[0]);
    EXPECT_TRUE(std::search(p.begin(), p.end(), format.PPS.begin(), format.PPS.end()) != p.end());
  }
  EXPECT_EQ(idrs, 3u);
  EXPECT_EQ(videoPes, static_cast<size_t>(kFrames));

  Output streams = RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,codec_type,sample_rate,channels -of flat " +
      out);
  ASSERT_EQ(streams.Status, 0) << streams.Text;
  EXPECT_EQ(StreamLines(streams.Text),
            (std::vector<std::string>{
                "streams.stream.0.codec_name=\"h264\"", "streams.stream.0.codec_type=\"video\"",
                "streams.stream.1.codec_name=\"aac\"", "streams.stream.1.codec_type=\"audio\"",
                "streams.stream.1.sample_rate=\"8000\"", "streams.stream.1.channels=1"}));

  Output packets = RunCommand(
      "ffprobe -v error -select_streams v -show_entries packet=pts,dts,flags -of csv=p=0 " + out);
  ASSERT_EQ(packets.Status, 0) << packets.Text;
  std::vector<std::string> lines = Lines(packets.Text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames)) << packets.Text;
  int64_t lastDts = -1;
  bool reordered = false;
  for (const std::string& l : lines) {
    int64_t p = 0, d = 0;
    char flags[8] = {};
    // ffmpeg leaves out a DTS equal to the PTS on a key frame of a stream that reorders by one
    // picture (its own guess at a wrong DTS); the file carries DTS = PTS there.
    if (sscanf(l.c_str(), "%ld,N/A,%7s", &p, flags) == 2 && flags[0] == 'K') {
      d = p;
    } else {
      ASSERT_EQ(sscanf(l.c_str(), "%ld,%ld", &p, &d), 2) << l;
    }
    EXPECT_GT(d, lastDts) << l;
    EXPECT_GE(p, d) << l;
    reordered = reordered || p != d;
    lastDts = d;
  }
  EXPECT_EQ(reordered, GetParam().Reordered) << "DTS behind PTS exactly when there are B-frames";

  Output frames = RunCommand(
      "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of "
      "flat " +
      out);
  EXPECT_EQ(StreamLines(frames.Text),
            std::vector<std::string>{"streams.stream.0.nb_read_frames=\"" +
                                     std::to_string(kFrames) + "\""});

  Output decode = RunCommand("ffmpeg -nostdin -v error -i " + out + " -f null -");
  EXPECT_EQ(decode.Status, 0);
  EXPECT_EQ(decode.Text, "") << "ffmpeg must decode without a message";
}

TEST_F(FfmpegCheckTest, AacDecodes) {
  auto aac = ConvertLPCMToAAC(Tone(16000, 440.0));
  ASSERT_TRUE(aac) << aac.error().Text();
  const std::string path = dir_ + "/tone.aac";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(aac->data()), static_cast<std::streamsize>(aac->size()));
  Output info = RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 " +
      path);
  ASSERT_EQ(info.Status, 0) << info.Text;
  EXPECT_EQ(Lines(info.Text), std::vector<std::string>{"aac,LC,8000,1"});
  Output decode = RunCommand("ffmpeg -nostdin -v error -i " + path + " -f null -");
  EXPECT_EQ(decode.Status, 0);
  EXPECT_EQ(decode.Text, "");
}

}  // namespace
}  // namespace reader::processor
