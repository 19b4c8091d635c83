#include "reader/internal/frames/frames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media/mpegts/memory_sink_testing.h"
#include "media/mpegts/writer.h"
#include "support/testing/subprocess.h"

namespace reader::frames {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 0x4D, 0x40, 0x0D, 0xEC};
const Bytes kPps = {0x68, 0xEB, 0xE3};

struct Written {
  Bytes Ts;
  std::vector<Bytes> Samples;  // what each video frame's MP4 sample must be
  std::vector<Bytes> Audio;    // raw AAC frames
};

Bytes lengthPrefixed(std::initializer_list<Bytes> nalus) {
  Bytes out;
  for (const Bytes& n : nalus) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n.size() >> (8 * i)));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// I P B B P B B, frames of a few hundred bytes (several transport packets each), the PTS
// wrapping past 2^33 midway, audio between the pictures.
Written writeStream() {
  Written w;
  mpegts::test::MemorySink sink;
  mpegts::Writer ts(sink, {{0x100, mpegts::CodecKind::kH264, {}},
                           {0x101, mpegts::CodecKind::kMpeg4Audio, {2, 8000, 1}}});
  const int64_t base = (int64_t{1} << 33) - 4 * 3600;
  const int order[] = {0, 3, 1, 2, 6, 4, 5};  // presentation index of each decoded frame
  for (int i = 0; i < 7; ++i) {
    Bytes slice(static_cast<size_t>(300 + 170 * i), static_cast<uint8_t>(i + 1));
    slice[0] = i == 0 ? 0x65 : 0x41;
    std::vector<Bytes> au;
    if (i == 0) au = {kSps, kPps};
    au.push_back(slice);
    std::vector<std::span<const uint8_t>> spans(au.begin(), au.end());
    const int64_t pts = base + (order[i] + 1) * 3600;
    const int64_t dts = base + i * 3600;
    EXPECT_TRUE(ts.WriteH264(0, pts, dts, spans));
    w.Samples.push_back(i == 0 ? lengthPrefixed({kSps, kPps, slice}) : lengthPrefixed({slice}));
    Bytes aac(static_cast<size_t>(20 + i), static_cast<uint8_t>(0xA0 + i));
    const std::span<const uint8_t> one[] = {aac};
    EXPECT_TRUE(ts.WriteMpeg4Audio(1, dts + 1800, one));
    w.Audio.push_back(aac);
  }
  w.Ts = sink.Data;
  return w;
}

TEST(FramesTest, IndexTellsWhereEveryFrameLies) {
  const Written w = writeStream();
  auto index = Build(w.Ts);
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(index->StreamSize, w.Ts.size());
  EXPECT_EQ(index->Sps, kSps);
  EXPECT_EQ(index->Pps, kPps);
  EXPECT_EQ(index->AudioSpecificConfig, (Bytes{0x15, 0x88}));  // AAC LC, 8 kHz, mono
  ASSERT_EQ(index->Video.size(), 7u);
  ASSERT_EQ(index->Audio.size(), 7u);

  const int order[] = {0, 3, 1, 2, 6, 4, 5};
  const VideoFrame& first = index->Video[0];
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const VideoFrame& f = index->Video[i];
    // Times run on across the 33-bit wrap.
    EXPECT_EQ(f.Dts - first.Dts, static_cast<int64_t>(i) * 3600);
    EXPECT_EQ(f.Pts - f.Dts, (order[i] + 1 - static_cast<int64_t>(i)) * 3600);
    EXPECT_EQ(f.Key, i == 0);
    EXPECT_EQ(f.Size, w.Samples[i].size());
    Bytes sample;
    ASSERT_TRUE(VideoSample(std::span(w.Ts).subspan(f.Offset, f.Span), f, sample));
    EXPECT_EQ(sample, w.Samples[i]);

    const AudioFrame& a = index->Audio[i];
    EXPECT_EQ(a.Pts - f.Dts, 1800);
    Bytes raw;
    ASSERT_TRUE(AudioSample(std::span(w.Ts).subspan(a.Offset, a.Span), a, raw));
    EXPECT_EQ(raw, w.Audio[i]);
  }

  auto encoded = Encode(*index);
  EXPECT_LT(encoded.size(), 40 + 14 * 14u);  // a few bytes a frame
  auto decoded = Decode(encoded);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(Encode(*decoded), encoded);
  ASSERT_EQ(decoded->Video.size(), 7u);
  EXPECT_EQ(decoded->Video[4].Offset, index->Video[4].Offset);
  EXPECT_EQ(decoded->Video[4].Pts, index->Video[4].Pts);
  EXPECT_EQ(decoded->Audio[6].Offset, index->Audio[6].Offset);
}

TEST(FramesTest, DamagedIndexesAreRefused) {
  const Written w = writeStream();
  const auto good = Encode(*Build(w.Ts));
  auto cut = [&](size_t n) {
    return Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
  };
  Bytes wrongVersion = good;
  wrongVersion[4] = 9;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes shortStream = good;
  shortStream[5] = 1;  // StreamSize 1: every frame points past it
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"magic only", cut(4)},
      {"wrong version", wrongVersion},
      {"cut in the frames", cut(good.size() - 3)},
      {"trailing bytes", trailing},
      {"frames past the stream", shortStream},
  };
  for (const auto& [name, data] : cases) EXPECT_FALSE(Decode(data)) << name;
}

TEST(FramesTest, SampleOfChangedBytesIsRefused) {
  Written w = writeStream();
  auto index = Build(w.Ts);
  ASSERT_TRUE(index);
  const VideoFrame& f = index->Video[1];
  Bytes sample;
  // A span that no longer starts the frame's PES packet.
  EXPECT_FALSE(VideoSample(std::span(w.Ts).subspan(f.Offset + 188, f.Span - 188), f, sample));
  VideoFrame larger = f;
  ++larger.Size;
  EXPECT_FALSE(VideoSample(std::span(w.Ts).subspan(f.Offset, f.Span), larger, sample));
  EXPECT_TRUE(sample.empty());
  EXPECT_FALSE(Build(Bytes(188, 0)));  // no sync byte
}

TEST(FramesTest, IndexesAreKeptBesideTheirStreams) {
  namespace fs = std::filesystem;
  const std::string root = support::test::MakeTempDir("frames_test");
  const std::string dir = root + "/cam/high";
  fs::create_directories(dir);
  const Written w = writeStream();
  auto put = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  put("a.ts", w.Ts);
  put("b.ts", w.Ts);
  const Bytes want = Encode(*Build(w.Ts));

  // Streams of before the indexes get theirs.
  Backfill(root, [] { return false; });
  EXPECT_EQ(support::test::ReadFile(dir + "/a.frames"), std::string(want.begin(), want.end()));
  EXPECT_TRUE(fs::exists(dir + "/b.frames"));

  // A stream that changed under its index is read again, and the index kept anew.
  Bytes longer = w.Ts;
  longer.insert(longer.end(), w.Ts.begin(), w.Ts.begin() + 188);
  put("b.ts", longer);
  auto index = Load(dir + "/b.ts");
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(index->StreamSize, longer.size());
  const std::string kept = support::test::ReadFile(dir + "/b.frames");
  EXPECT_EQ(Decode(Bytes(kept.begin(), kept.end()))->StreamSize, longer.size());

  // The index of a deleted minute goes with it, or with the next backfill when it was left.
  Forget(dir + "/a.ts");
  EXPECT_FALSE(fs::exists(dir + "/a.frames"));
  fs::remove(dir + "/b.ts");
  Backfill(root, [] { return false; });
  EXPECT_FALSE(fs::exists(dir + "/b.frames"));
  EXPECT_TRUE(fs::exists(dir + "/a.frames"));
  ASSERT_TRUE(WriteFor(dir + "/a.ts"));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no temporary left
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace reader::frames
