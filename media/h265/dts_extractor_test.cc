/*
 * Runs DtsExtractor over clips encoded on the spot, so the tests skip where ffmpeg with libx265
 * can't run. encode returns access units and their presentation times, both in decoding order, and
 * the tests feed them to an extractor one by one. They compare the results with the sorted real
 * times, with times in an order the SPS rules out, and with input that must be refused.
 */
#include "media/h265/dts_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "media/h265/h265_testing.h"
#include "media/h265/nalu.h"

namespace h265 {
namespace {

using test::AccessUnit;

struct Clip {
  std::vector<AccessUnit> Aus;
  std::vector<int64_t> Pts;  // 90 kHz, decoding order
  uint32_t Reorder = 0;
};

// A clip through Matroska, which keeps each frame's presentation time: ffprobe lists them in
// decoding order, and the stream comes out as Annex B.
std::optional<Clip> encode(const std::string& params, int frames) {
  // The files go away on return, after ReadAll has copied their contents into memory.
  test::TempFile mkv("dts.mkv"), raw("dts.hevc"), times("dts.txt");
  const std::string enc =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
      "-frames:v " +
      std::to_string(frames) +
      " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params log-level=none:" + params +
      " " + mkv.Path().string() + " >/dev/null 2>&1 && ffmpeg -nostdin -loglevel error -y -i " +
      mkv.Path().string() + " -c copy -f hevc " + raw.Path().string() +
      " && ffprobe -v error -show_entries packet=pts -of csv=p=0 " + mkv.Path().string() + " >" +
      times.Path().string();
  if (std::system(enc.c_str()) != 0) return std::nullopt;
  auto stream = test::ReadAll(raw.Path());
  auto text = test::ReadAll(times.Path());
  if (!stream || !text) return std::nullopt;
  Clip c;
  c.Aus = test::SplitAccessUnits(*stream);
  std::istringstream lines(std::string(text->begin(), text->end()));
  for (std::string line; std::getline(lines, line);) {
    // At 25 fps a frame lasts 40 ms, so neighbouring pictures are 3600 ticks apart.
    if (!line.empty()) c.Pts.push_back(std::stoll(line) * 90);  // Matroska counts milliseconds
  }
  for (const auto& n : c.Aus.front()) {
    if (IsType(n, NaluType::kSps)) c.Reorder = ParseSps(n)->MaxNumReorderPics();
  }
  return c;
}

TEST(DtsExtractorTest, RealStreams) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"no b-frames", "bframes=0:keyint=10"},
      {"b pyramid", "bframes=4:b-pyramid=1:keyint=8:open-gop=0"},
      {"open gop", "bframes=3:keyint=6:open-gop=1"},
      {"sub-layers", "ref=4:temporal-layers=1:bframes=3:keyint=12"},
  };
  for (const auto& [name, params] : cases) {
    SCOPED_TRACE(name);
    auto clip = encode(params, 30);
    // This leaves the whole test, so the remaining cases are skipped too.
    if (!clip) GTEST_SKIP() << "ffmpeg with libx265 is needed";
    // The loop below indexes Pts by position in Aus.
    ASSERT_EQ(clip->Aus.size(), clip->Pts.size());
    std::vector<int64_t> sorted = clip->Pts;
    std::sort(sorted.begin(), sorted.end());
    DtsExtractor x;
    std::optional<int64_t> prev;
    // Display order is picture order count order within each coded video sequence.
    std::vector<std::tuple<int, int64_t, int64_t>> byPoc;  // sequence, POC, PTS
    int sequence = 0;
    for (size_t i = 0; i < clip->Aus.size(); ++i) {
      SCOPED_TRACE("access unit " + std::to_string(i));
      auto dts = x.Extract(clip->Aus[i], clip->Pts[i]);
      ASSERT_TRUE(dts) << dts.error().Text();
      EXPECT_LE(*dts, clip->Pts[i]);
      if (prev) {
        EXPECT_GT(*dts, *prev);
      }
      prev = *dts;
      if (clip->Reorder == 0) {
        EXPECT_EQ(*dts, clip->Pts[i]);
      }
      // Once N pictures have gone before, the result is exact: with N = 2, picture 2 gets the
      // smallest PTS of the clip. Earlier pictures are only held to the bounds above.
      if (i >= clip->Reorder) {
        EXPECT_EQ(*dts, sorted[i - clip->Reorder]);
      }
      for (const auto& n : clip->Aus[i]) {
        // POC restarts at an IDR picture, so the sequence number leads the sort key. Stopping at
        // the first VCL unit counts an IDR picture of several slices once.
        if (IsIdr(TypeOf(n)) && i > 0) ++sequence;
        if (IsVcl(TypeOf(n))) break;
      }
      byPoc.emplace_back(sequence, x.LastPoc(), clip->Pts[i]);
    }
    std::sort(byPoc.begin(), byPoc.end());
    for (size_t i = 0; i < byPoc.size(); ++i) EXPECT_EQ(std::get<2>(byPoc[i]), sorted[i]);
  }
}

// PTS 7200 follows a DTS of 10800, so it would get 10801, which is above its PTS: it is refused
// and N goes from 0 to 1. From then on one time is held back, and 18000 gets 14400 as its DTS.
TEST(DtsExtractorTest, ReorderingBeyondTheSpsIsRefusedThenFollowed) {
  auto clip = encode("bframes=0:keyint=10", 6);
  if (!clip) GTEST_SKIP() << "ffmpeg with libx265 is needed";
  ASSERT_EQ(clip->Reorder, 0u);
  DtsExtractor x;
  // The third picture is sent before the second: its SPS promised no reordering.
  const std::vector<std::pair<int64_t, bool>> steps = {{0, true},     {3600, true},  {10800, true},
                                                       {7200, false}, {14400, true}, {18000, true}};
  std::optional<int64_t> prev;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto dts = x.Extract(clip->Aus[i], steps[i].first);
    ASSERT_EQ(dts.has_value(), steps[i].second) << i;
    if (!dts) continue;
    EXPECT_LE(*dts, steps[i].first);
    if (prev) {
      EXPECT_GT(*dts, *prev);
    }
    prev = *dts;
  }
}

// The accepted call comes last because it teaches the extractor its parameter sets. The PTS is
// checked before the units are read, so the call with too large a PTS learns nothing from its full
// access unit.
TEST(DtsExtractorTest, RefusedInputs) {
  auto clip = encode("bframes=0", 2);
  if (!clip) GTEST_SKIP() << "ffmpeg with libx265 is needed";
  DtsExtractor x;
  AccessUnit slicesOnly;
  for (const auto& n : clip->Aus.front()) {
    if (IsVcl(TypeOf(n))) slicesOnly.push_back(n);
  }
  EXPECT_FALSE(x.Extract(slicesOnly, 0));  // no parameter sets yet
  EXPECT_FALSE(x.Extract(std::vector<test::Bytes>{}, 0));
  EXPECT_FALSE(x.Extract(clip->Aus.front(), DtsExtractor::kMaxAbsPts + 1));
  EXPECT_TRUE(x.Extract(clip->Aus.front(), 0));
}

}  // namespace
}  // namespace h265
