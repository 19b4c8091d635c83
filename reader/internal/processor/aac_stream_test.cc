#include "reader/internal/processor/aac_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "reader/internal/processor/helpers_testing.h"

namespace reader::processor {
namespace {

constexpr int64_t kFrame = AacStream::kFrameSamples;

struct Record {
  int64_t Pts;
  int64_t Samples;
};

// Feeds a tone cut into records (each record continues the tone where its time says) and
// ends the stream.
std::vector<AacFrame> Encode(const std::vector<Record>& records) {
  static const std::vector<uint8_t> tone = test::Tone(200000);
  AacStream s;
  std::vector<AacFrame> out;
  for (const Record& r : records) {
    EXPECT_LE(static_cast<size_t>(r.Pts + r.Samples) * 2, tone.size());
    if (static_cast<size_t>(r.Pts + r.Samples) * 2 > tone.size()) break;
    auto bytes =
        std::span(tone).subspan(static_cast<size_t>(r.Pts) * 2, static_cast<size_t>(r.Samples) * 2);
    EXPECT_TRUE(s.Add(r.Pts, bytes, out));
  }
  EXPECT_TRUE(s.Finish(out));
  return out;
}

// Records of n samples each, back to back from pts for total samples.
std::vector<Record> Cut(int64_t pts, int64_t total, int64_t n) {
  std::vector<Record> out;
  for (int64_t at = 0; at < total; at += n) out.push_back({pts + at, std::min(n, total - at)});
  return out;
}

std::vector<int64_t> Times(const std::vector<AacFrame>& frames) {
  std::vector<int64_t> out;
  for (const auto& f : frames) out.push_back(f.Pts);
  return out;
}

// Frame times of one timeline holding samples from start on: whole frames from the first
// sample, none of them priming, the last one at least half full (one at least).
std::vector<int64_t> Timeline(int64_t start, int64_t samples) {
  std::vector<int64_t> out;
  for (int64_t at = 0; out.empty() || at + kFrame / 2 <= samples; at += kFrame) {
    out.push_back(start + at);
  }
  return out;
}

TEST(AacStreamTest, FrameTimesFollowFromTheSamples) {
  struct Case {
    const char* Name;
    std::vector<Record> Records;
    std::vector<int64_t> Want;
  };
  auto cat = [](std::vector<Record> a, const std::vector<Record>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto join = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"one G.711 packet a record", Cut(80000, 80000, 160), Timeline(80000, 80000)},
      {"100 ms records", Cut(80000, 80000, 800), Timeline(80000, 80000)},
      {"records of one second", Cut(80000, 80000, 8000), Timeline(80000, 80000)},
      {"a single short record", {{80000, 160}}, Timeline(80000, 160)},
      {"from time 0", Cut(0, 16000, 160), Timeline(0, 16000)},
      {"a lost packet filled", cat(Cut(80000, 8000, 160), Cut(88160, 7840, 160)),
       Timeline(80000, 16000)},
      {"half a second of silence filled", cat(Cut(80000, 8000, 160), Cut(92000, 8000, 160)),
       Timeline(80000, 20000)},
      {"a jitter of a few samples is no gap", cat(Cut(80000, 8000, 160), Cut(88004, 8000, 160)),
       Timeline(80000, 16000)},
      {"overlapping samples dropped", cat(Cut(80000, 8000, 160), Cut(87920, 8080, 160)),
       Timeline(80000, 16000)},
      {"a long gap starts a new timeline", cat(Cut(80000, 8000, 160), Cut(104000, 8000, 160)),
       join(Timeline(80000, 8000), Timeline(104000, 8000))},
      {"a jump back starts a new timeline", cat(Cut(80000, 8000, 160), Cut(40000, 8000, 160)),
       join(Timeline(80000, 8000), Timeline(40000, 8000))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Times(Encode(c.Records)), c.Want) << c.Name;
  }
}

TEST(AacStreamTest, HowRecordsAreCutChangesNothing) {
  std::vector<AacFrame> whole = Encode(Cut(8000, 24000, 24000));
  ASSERT_FALSE(whole.empty());
  for (int64_t n : {160, 333, 1024, 8000}) {
    std::vector<AacFrame> cut = Encode(Cut(8000, 24000, n));
    ASSERT_EQ(cut.size(), whole.size()) << n;
    for (size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(cut[i].Pts, whole[i].Pts) << n << " " << i;
      EXPECT_EQ(cut[i].Adts, whole[i].Adts) << n << " " << i;
    }
  }
}

TEST(AacStreamTest, NothingInNothingOut) {
  AacStream s;
  std::vector<AacFrame> out;
  EXPECT_TRUE(s.Add(8000, {}, out));
  const uint8_t odd[] = {1};
  EXPECT_TRUE(s.Add(8000, odd, out));
  EXPECT_TRUE(s.Finish(out));
  EXPECT_TRUE(out.empty());
}

// The tone that starts at a known time is heard at that time: the priming is taken out once,
// in the right amount.
class AacStreamDecodeTest : public test::TempDirTest {};

TEST_F(AacStreamDecodeTest, ToneStartsWhereItsTimeSays) {
  constexpr int64_t kStart = 16000, kOnset = 24000;  // half a second of silence, then the tone
  AacStream s;
  std::vector<AacFrame> frames;
  const std::vector<uint8_t> silence((kOnset - kStart) * 2, 0);
  ASSERT_TRUE(s.Add(kStart, silence, frames));
  const std::vector<uint8_t> tone = test::Tone(8000);
  for (int64_t at = 0; at < 8000; at += 160) {
    ASSERT_TRUE(
        s.Add(kOnset + at, std::span(tone).subspan(static_cast<size_t>(at) * 2, 320), frames));
  }
  ASSERT_TRUE(s.Finish(frames));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Pts, kStart);
  std::string in = dir_ + "/a.aac", out = dir_ + "/a.raw";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& fr : frames)
      f.write(reinterpret_cast<const char*>(fr.Adts.data()),
              static_cast<std::streamsize>(fr.Adts.size()));
  }
  ASSERT_EQ(
      std::system(
          ("ffmpeg -nostdin -v error -y -i " + in + " -f s16le -ac 1 -ar 8000 " + out).c_str()),
      0);
  std::vector<uint8_t> raw = test::ReadFile(out);
  ASSERT_GT(raw.size(), static_cast<size_t>(kOnset - kStart + 4000) * 2);
  // The decoded samples follow one another from the first frame's time.
  int64_t heard = -1;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    auto v = static_cast<int16_t>(raw[i] | (raw[i + 1] << 8));
    if (std::abs(v) > 1000) {
      heard = frames[0].Pts + static_cast<int64_t>(i / 2);
      break;
    }
  }
  // Within 5 ms: the transform spreads the onset a little ahead (pre-echo).
  EXPECT_NEAR(static_cast<double>(heard), static_cast<double>(kOnset), 40);
}

}  // namespace
}  // namespace reader::processor
