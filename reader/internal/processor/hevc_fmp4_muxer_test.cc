/*
 * Tests the muxer on real streams: ffmpeg encodes a test pattern, the muxer wraps its pictures,
 * and ffmpeg decodes the result. encode supplies access units, times and the md5s of the decoded
 * source; the first test joins two segments behind one init section and compares md5s, the second
 * starts a stream between IRAP pictures. Both are skipped when encode fails.
 */
#include "reader/internal/processor/hevc_fmp4_muxer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/h265/h265_testing.h"
#include "media/h265/nalu.h"

namespace reader::processor {
namespace {

using h265::test::AccessUnit;
using h265::test::Bytes;
using h265::test::TempFile;

// Standard output of a shell command, and its exit status.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // Standard error is folded in, so a caller can compare the output with an empty string to see
  // that no error was printed.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

void save(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // ffmpeg reads it.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The md5 of each decoded picture, in display order.
std::vector<std::string> frameMd5s(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream lines(
      run("ffmpeg -nostdin -v error -i " + p.string() + " -map 0:v -f framemd5 -"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field. The space before it stays, which does no harm as
    // both sides of a comparison are cut the same way.
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// Aus and Pts run in parallel, but Md5s is in display order: with B-frames, index i need not mean
// the same picture there.
struct Clip {
  std::vector<AccessUnit> Aus;
  std::vector<int64_t> Pts;  // 90 kHz, decoding order
  std::vector<std::string> Md5s;
};

// A clip through Matroska, which keeps each picture's presentation time, with the md5 of every
// picture ffmpeg decodes from it.
std::optional<Clip> encode(const std::string& params, int frames) {
  TempFile mkv("fmp4.mkv"), raw("fmp4.hevc"), times("fmp4.txt");
  int st = 0;
  // The commands are chained with &&, so st is nonzero if one of them fails. The raw stream is a
  // copy, not a second encode, so its pictures match the times read from the Matroska file.
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " +
          std::to_string(frames) +
          " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params log-level=none:" + params +
          " " + mkv.Path().string() + " && ffmpeg -nostdin -v error -y -i " + mkv.Path().string() +
          " -c copy -f hevc " + raw.Path().string() +
          " && ffprobe -v error -show_entries packet=pts -of csv=p=0 " + mkv.Path().string() +
          " >" + times.Path().string(),
      &st);
  if (st != 0) return std::nullopt;
  auto stream = h265::test::ReadAll(raw.Path());
  auto text = h265::test::ReadAll(times.Path());
  if (!stream || !text) return std::nullopt;
  Clip c;
  c.Aus = h265::test::SplitAccessUnits(*stream);
  std::istringstream lines(std::string(text->begin(), text->end()));
  for (std::string line; std::getline(lines, line);) {
    // Matroska times are in milliseconds here: 40 becomes 3600 ticks.
    if (!line.empty()) c.Pts.push_back(std::stoll(line) * 90);
  }
  c.Md5s = frameMd5s(raw.Path());
  return c;
}

// The spans don't own the bytes, so the access unit must outlive them.
std::vector<std::span<const uint8_t>> spans(const AccessUnit& au) { return {au.begin(), au.end()}; }

TEST(HevcFmp4MuxerTest, EveryPictureDecodesAsTheSourceDoes) {
  // B-frames in a pyramid, and a stream cut into two segments at an IRAP picture: played on,
  // the second continues the first.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"b pyramid", "bframes=4:b-pyramid=1:keyint=10:open-gop=0"},
      {"no b-frames", "bframes=0:keyint=10"},
      {"main 10 range", "bframes=2:keyint=10:open-gop=0"},
  };
  for (const auto& [name, params] : cases) {
    SCOPED_TRACE(name);
    auto clip = encode(params, 30);
    if (!clip) GTEST_SKIP() << "ffmpeg with libx265 is needed";
    ASSERT_EQ(clip->Aus.size(), clip->Pts.size());
    ASSERT_EQ(clip->Md5s.size(), 30u);
    // The second segment starts at the IRAP picture nearest the middle.
    size_t cut = 0;
    // Takes the last IRAP picture up to index 15, or the first one after it if there is none but
    // picture 0. With IRAP pictures at 0, 10 and 20, cut goes from 0 to 10 and stays there.
    for (size_t i = 0; i < clip->Aus.size(); ++i) {
      if (h265::HoldsIrap(clip->Aus[i]) && (cut == 0 || i <= 15)) cut = i;
    }
    ASSERT_GT(cut, 0u);
    std::vector<uint8_t> file;
    uint64_t frames = 0;
    // Each segment gets a fresh muxer, as separate segment files would.
    for (auto [from, to, seq] : {std::tuple{size_t{0}, cut, 1u}, {cut, clip->Aus.size(), 2u}}) {
      HevcFmp4Muxer m(seq);
      for (size_t i = from; i < to; ++i) {
        auto st = m.Write(clip->Pts[i], spans(clip->Aus[i]));
        ASSERT_TRUE(st) << st.error().Text();
      }
      auto out = m.Finish();
      ASSERT_TRUE(out) << out.error().Text();
      ASSERT_TRUE(*out);
      // The second init section is dropped, yet its muxer also strips the parameter sets it holds.
      // The second segment decodes only because both halves share the same sets.
      if (seq == 1) file = (*out)->Init;
      file.insert(file.end(), (*out)->MediaHead.begin(), (*out)->MediaHead.end());
      file.insert(file.end(), (*out)->MediaData.begin(), (*out)->MediaData.end());
      const HevcSegmentSummary& s = (*out)->Summary;
      frames += s.Frames;
      EXPECT_EQ(s.Frames, to - from);
      // Every case is encoded as yuv420p at 320x240, so one codec string and one size fit them
      // all.
      EXPECT_EQ(s.Codecs, "hvc1.1.6.L60.90");
      EXPECT_EQ(s.Width, 320);
      EXPECT_EQ(s.Height, 240);
      EXPECT_LE(s.FirstDts, s.MinPts);
      EXPECT_GT(s.PeakSecondBytes, 0u);
    }
    EXPECT_EQ(frames, 30u);
    TempFile mp4("fmp4.mp4");
    save(mp4.Path(), file);
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + mp4.Path().string() + " -f null -"), "");
    EXPECT_EQ(frameMd5s(mp4.Path()), clip->Md5s);
  }
}

TEST(HevcFmp4MuxerTest, PicturesBeforeTheFirstIrapAreLeftOut) {
  // With an IRAP picture every 5, they fall at 0 and 5.
  auto clip = encode("bframes=0:keyint=5", 10);
  if (!clip) GTEST_SKIP() << "ffmpeg with libx265 is needed";
  HevcFmp4Muxer m;
  auto none = m.Finish();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nothing written: nothing to publish
  // Start at the second picture: up to the next IRAP one, nothing is taken.
  size_t taken = 0;
  // Pictures 1 to 4 are refused for want of an IRAP picture; 5 to 9 are taken.
  for (size_t i = 1; i < clip->Aus.size(); ++i) {
    if (m.Write(clip->Pts[i], spans(clip->Aus[i]))) ++taken;
  }
  EXPECT_EQ(taken, 5u);
  auto out = m.Finish();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->Summary.Frames, 5u);
  // Without B-frames decoding order is display order, so the first picture taken has the lowest
  // time.
  EXPECT_EQ((*out)->Summary.MinPts, clip->Pts[5]);
}

}  // namespace
}  // namespace reader::processor
