// Streams cameras really send, made with the ffmpeg command line (libx264), written into a
// segment file and converted as the reader converts it: every picture of the transport stream
// must decode to the same frame as the source (ffmpeg's frame checksums), with decoding times
// that rise and never pass the presentation times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h264/nalu.h"
#include "media/h264/random_access.h"
#include "media/mpegts/inspect_testing.h"
#include "reader/internal/processor/h264-aac_muxer.h"
#include "reader/internal/processor/helpers_testing.h"
#include "reader/internal/unpacker/proc.h"
#include "reader/internal/unpacker/segment_testing.h"
#include "support/log/capture_testing.h"
#include "support/log/logger.h"

namespace reader::processor {
namespace {

using Bytes = std::vector<uint8_t>;
using AccessUnit = std::vector<Bytes>;
using test::Lines;
using test::ReadFile;
using test::RunCommand;

constexpr int kFrames = 50;  // two seconds at 25 fps
const std::string kSegment = "14-05-00_01-04-2025_videoFragment_7.tavex";

struct Clip {
  std::vector<AccessUnit> Aus;  // decoding order, without delimiters
  std::vector<int64_t> Pts;     // 90 kHz, as ffmpeg's transport stream gave them
};

// Encodes kFrames of a test picture and reads back the access units and their times.
Clip MakeClip(const std::string& dir, const std::string& x264) {
  const std::string ts = dir + "/clip.ts";
  const std::string es = dir + "/clip.h264";
  Clip clip;
  test::Output gen = RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
      std::to_string(kFrames) + " -pix_fmt yuv420p -c:v libx264 -preset veryfast " + x264 +
      " -f mpegts " + ts + " && ffmpeg -nostdin -v error -y -i " + ts + " -c copy -f h264 " + es);
  EXPECT_EQ(gen.Status, 0) << gen.Text;
  test::Output times =
      RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + ts);
  EXPECT_EQ(times.Status, 0) << times.Text;
  for (const std::string& l : Lines(times.Text)) clip.Pts.push_back(std::stoll(l));
  clip.Aus = h264::CopyAccessUnits(ReadFile(es));
  EXPECT_EQ(clip.Aus.size(), clip.Pts.size());
  return clip;
}

// The frame checksums ffmpeg decodes from a file, in output order, and its messages.
struct Decoded {
  std::vector<std::string> Md5s;
  std::vector<std::string> Messages;
};

Decoded FrameMd5s(const std::string& path) {
  test::Output out = RunCommand("ffmpeg -nostdin -v error -i " + path + " -an -f framemd5 -");
  EXPECT_EQ(out.Status, 0) << out.Text;
  Decoded d;
  for (const std::string& l : Lines(out.Text)) {
    if (l.starts_with("#")) continue;
    // stream_index, dts, pts, duration, size, hash
    if (l.starts_with("0,") && std::count(l.begin(), l.end(), ',') == 5) {
      d.Md5s.push_back(l.substr(l.find_last_of(' ') + 1));
    } else {
      d.Messages.push_back(l);
    }
  }
  return d;
}

struct ClipCase {
  const char* Name;
  const char* X264;
  bool FromRecoveryPoint;  // the segment starts at the clip's second group, not at its IDR
};

class ClipsTest : public test::TempDirTest, public testing::WithParamInterface<ClipCase> {};

INSTANTIATE_TEST_SUITE_P(
    Streams, ClipsTest,
    testing::Values(
        ClipCase{"InterlacedTffTwoB",
                 "-bf 2 -flags +ildct+ilme -x264-params keyint=25:scenecut=0:aud=1:tff=1", false},
        ClipCase{"InterlacedBffTwoB",
                 "-bf 2 -flags +ildct+ilme -x264-params keyint=25:scenecut=0:aud=1:bff=1", false},
        ClipCase{"InterlacedTffOneB",
                 "-bf 1 -flags +ildct+ilme -x264-params keyint=25:scenecut=0:aud=1:tff=1", false},
        ClipCase{"InterlacedBffOneB",
                 "-bf 1 -flags +ildct+ilme -x264-params keyint=25:scenecut=0:aud=1:bff=1", false},
        // libx264's interlaced coding is MBAFF; with B-pyramid too.
        ClipCase{
            "MbaffPyramid",
            "-bf 3 -flags +ildct+ilme -x264-params keyint=25:scenecut=0:aud=1:b-pyramid=normal",
            false},
        // Flagged interlaced, coded as frame pictures without MBAFF, as PAFF encoders send
        // their frame-coded pictures.
        ClipCase{"PaffFramePictures",
                 "-bf 2 -x264-params keyint=25:scenecut=0:aud=1:fake-interlaced=1:pic-struct=1",
                 false},
        ClipCase{"OpenGop",
                 "-bf 2 -x264-params keyint=25:min-keyint=25:scenecut=0:aud=1:open-gop=1", true},
        ClipCase{"OpenGopInterlaced",
                 "-bf 2 -flags +ildct+ilme -x264-params "
                 "keyint=25:min-keyint=25:scenecut=0:aud=1:open-gop=1",
                 true}),
    [](const testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.Name); });

TEST_P(ClipsTest, EveryPictureConverts) {
  const Clip clip = MakeClip(dir_, GetParam().X264);
  ASSERT_EQ(clip.Aus.size(), static_cast<size_t>(kFrames));
  const Decoded decodedSource = FrameMd5s(dir_ + "/clip.h264");
  ASSERT_EQ(decodedSource.Messages, std::vector<std::string>{});
  std::vector<std::string> source = decodedSource.Md5s;
  ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));

  size_t first = 0;
  if (GetParam().FromRecoveryPoint) {
    // The next group starts at an I picture with a recovery point, not at an IDR picture.
    first = 1;
    while (first < clip.Aus.size() &&
           !h264::IsRandomAccess(std::span<const Bytes>(clip.Aus[first])))
      ++first;
    ASSERT_LT(first, clip.Aus.size());
    for (const Bytes& n : clip.Aus[first]) ASSERT_FALSE(h264::IsType(n, h264::NaluType::kIdr));
    // Pictures shown before it belong to the part of the clip that is not in the file.
    const size_t shownBefore = static_cast<size_t>(std::count_if(
        clip.Pts.begin(), clip.Pts.end(), [&](int64_t p) { return p < clip.Pts[first]; }));
    source.erase(source.begin(), source.begin() + static_cast<ptrdiff_t>(shownBefore));
  }

  const std::string resDir = dir_ + "/data/cam1/320-240";
  std::filesystem::create_directories(resDir);
  // A session's later minute: times well past zero.
  const std::vector<AccessUnit> recorded(clip.Aus.begin() + static_cast<ptrdiff_t>(first),
                                         clip.Aus.end());
  unpacker::test::WriteSegment(resDir + "/" + kSegment, recorded, 60 * 90000, false,
                               std::span(clip.Pts).subspan(first));
  auto sink = std::make_shared<support::log::test::CaptureSink>();
  auto log = support::log::test::CaptureLogger(sink);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const unpacker::Converted done = unpacker::convertSegment(resDir, kSegment, log);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(done.Result, unpacker::Conversion::kDone);
  const std::string out = resDir + "/" + done.TsName;

  const Decoded converted = FrameMd5s(out);
  EXPECT_EQ(converted.Md5s, source);
  std::vector<std::string> messages = converted.Messages;
  if (GetParam().FromRecoveryPoint) {
    // Reference marking commands of the pictures after the recovery point name pictures from
    // before it, which a decoder starting there never had (8.2.5.4.1); it says so and goes on.
    std::erase_if(messages, [](const std::string& m) {
      return m.ends_with("mmco: unref short failure") || m.starts_with("    Last message repeated");
    });
  }
  EXPECT_EQ(messages, std::vector<std::string>{});

  mpegts::inspect::Parsed ts = mpegts::inspect::Parse(ReadFile(out));
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  EXPECT_EQ(mpegts::inspect::TimingProblems(ts), std::vector<std::string>{});
  ASSERT_FALSE(ts.Pes.empty());
  EXPECT_TRUE(ts.Pes.front().RandomAccess);
  std::optional<int64_t> lastDts;
  for (const mpegts::inspect::PesPacket& pes : ts.Pes) {
    const int64_t dts = pes.Dts.value_or(*pes.Pts);
    EXPECT_LE(dts, *pes.Pts);
    if (lastDts) {
      EXPECT_GT(dts, *lastDts);
    }
    lastDts = dts;
  }
  if (!GetParam().FromRecoveryPoint) {
    EXPECT_EQ(ts.Pes.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(sink->Text().find("WARN"), std::string::npos) << "nothing refused: " << sink->Text();
  }
}

}  // namespace
}  // namespace reader::processor
