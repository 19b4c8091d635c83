/*
 * Lays out made-up sample lists, reads the head bytes back with the test box reader and compares
 * them with the input and with Chunks(). Samples here are sizes and times without payload, so even
 * a file of many gigabytes can be laid out. videoSamples and audioSamples supply the lists, Make
 * lays them out, and parse turns Head() into a box tree from which the tests pick tables and edit
 * lists. With the first track at 90 kHz and audio at 48 kHz, a missed timescale conversion shows
 * up as a wrong number.
 */
#include "media/mp4/progressive.h"

#include <gtest/gtest.h>

#include <string>

#include "media/mp4/box_reader_testing.h"

namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;

// 25 fps with one B-frame between references: I P B P B ..., a key frame every 10 frames.
std::vector<Sample> videoSamples(size_t n, uint32_t size = 1000) {
  std::vector<Sample> s;
  for (size_t i = 0; i < n; ++i) {
    // Even positions other than multiples of ten are B-frames: 2, 4, 6, 8, 12 and so on. They get
    // composition offset 0 and the rest 7200, two frame durations, so no offset is negative.
    const bool b = i % 2 == 0 && i % 10 != 0;
    // Sizes grow by one per sample, so no two are equal and a size table with samples swapped or
    // shifted cannot match.
    s.push_back({.Size = size + static_cast<uint32_t>(i),
                 .Duration = 3600,
                 .CompositionOffset = b ? 0 : 7200,
                 .Sync = i % 10 == 0});
  }
  return s;
}

// Sync and CompositionOffset keep their defaults, the case in which `stss` and `ctts` are left
// out.
std::vector<Sample> audioSamples(size_t n) {
  std::vector<Sample> s;
  for (size_t i = 0; i < n; ++i)
    s.push_back({.Size = 300 + static_cast<uint32_t>(i % 7), .Duration = 1024});
  return s;
}

// Traks points at boxes inside Tree, so the pointers are good only while the Parsed that holds
// them is alive.
struct Parsed {
  test::Tree Tree;
  std::vector<const test::Box*> Traks;
};

Parsed parse(const ProgressiveFile& f) {
  // Head() stops after the header of `mdat`, so the reader sees that box with a size running past
  // the bytes at hand.
  Parsed p{test::ReadBoxes(f.Head()), {}};
  EXPECT_EQ(p.Tree.Error, "");
  p.Traks = p.Tree.Root.FindAll("moov/trak");
  return p;
}

TEST(ProgressiveTest, TablesRepeatTheSamples) {
  std::vector<ProgressiveTrack> tracks = {
      {.Config = test::VideoTrack(), .Samples = videoSamples(75)},  // 3 s
      {.Config = test::AudioTrack(), .Samples = audioSamples(140)},
  };
  // Make takes its tracks by value. Passing a named vector leaves the local copy intact for the
  // comparisons below.
  auto f = ProgressiveFile::Make(tracks);
  ASSERT_TRUE(f) << f.error().Text();
  auto p = parse(*f);
  ASSERT_EQ(p.Traks.size(), 2u);
  const auto& top = p.Tree.Root.Children;
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].Type, "ftyp");
  EXPECT_EQ(top[1].Type, "moov");
  EXPECT_EQ(top[2].Type, "mdat");
  EXPECT_EQ(top[2].Offset + top[2].Size, f->Size());
  // The compact `mdat` header is 8 bytes: a 32-bit size and the type. The head must end exactly
  // there, where the first sample begins.
  EXPECT_EQ(top[2].Offset + 8, f->Head().size());

  for (size_t t = 0; t < tracks.size(); ++t) {
    SCOPED_TRACE(t);
    const auto& samples = tracks[t].Samples;
    auto tables = test::ReadSampleTables(*p.Traks[t]->Find("mdia/minf/stbl"));
    std::vector<uint32_t> durations, sizes, syncs;
    std::vector<int32_t> offsets;
    for (size_t i = 0; i < samples.size(); ++i) {
      durations.push_back(samples[i].Duration);
      sizes.push_back(samples[i].Size);
      offsets.push_back(samples[i].CompositionOffset);
      // `stss` numbers samples from 1, so the key frames at indices 0, 10, ... 70 are listed as 1,
      // 11, ... 71.
      if (samples[i].Sync) syncs.push_back(static_cast<uint32_t>(i + 1));
    }
    EXPECT_EQ(tables.Durations, durations);
    EXPECT_EQ(tables.Sizes, sizes);
    if (t == 0) {
      EXPECT_EQ(tables.CompositionOffsets, offsets);
      EXPECT_EQ(tables.SyncSamples, syncs);
    } else {  // all sync, no offsets: the tables are left out
      EXPECT_EQ(p.Traks[t]->Find("mdia/minf/stbl/ctts"), nullptr);
      EXPECT_EQ(p.Traks[t]->Find("mdia/minf/stbl/stss"), nullptr);
    }
    EXPECT_FALSE(tables.Co64);

    // The chunk tables say what Chunks() says, in the same order.
    std::vector<uint64_t> offsetsWant;
    std::vector<uint32_t> countsWant;
    // Running index of the first sample not yet in a chunk. Each chunk of the track must start
    // there, which rules out gaps and overlaps, and after the last one it must equal the sample
    // count.
    uint32_t next = 0;
    for (const Chunk& c : f->Chunks()) {
      if (c.Track != t) continue;
      EXPECT_EQ(c.FirstSample, next);
      next += c.SampleCount;
      offsetsWant.push_back(c.Offset);
      countsWant.push_back(c.SampleCount);
    }
    EXPECT_EQ(next, samples.size());
    EXPECT_EQ(tables.ChunkOffsets, offsetsWant);
    EXPECT_EQ(tables.SamplesPerChunk, countsWant);
  }

  // Chunks lie end to end after the head and alternate between the tracks, half a second each.
  uint64_t at = f->Head().size();
  std::vector<uint32_t> order;
  for (const Chunk& c : f->Chunks()) {
    EXPECT_EQ(c.Offset, at);
    at += c.Size;
    order.push_back(c.Track);
  }
  EXPECT_EQ(at, f->Size());
  // 75 frames of 40 ms last 3 s and 140 audio frames of 1024/48000 s about 2.99 s, so chunks of
  // the default 500 ms make six for each track.
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST(ProgressiveTest, EditListsHideTheLeadAndDelayALateTrack) {
  std::vector<ProgressiveTrack> tracks = {
      // decoding starts 4 frames before the first frame shown, 2 s shown
      {.Config = test::VideoTrack(),
       .Samples = videoSamples(60),
       .MediaStart = 4 * 3600 + 7200,
       .MediaDuration = 180000},
      // sound starts 0.1 s after the first frame shown
      {.Config = test::AudioTrack(), .Samples = audioSamples(90), .Delay = 4800},
  };
  auto f = ProgressiveFile::Make(tracks);
  ASSERT_TRUE(f) << f.error().Text();
  auto p = parse(*f);
  ASSERT_EQ(p.Traks.size(), 2u);
  auto video = test::ReadEdits(*p.Traks[0]);
  // No Delay was given, so there is no empty edit in front: one entry both cuts the lead and
  // limits the length.
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].Duration, 180000u);
  EXPECT_EQ(video[0].MediaTime, 4 * 3600 + 7200);
  auto audio = test::ReadEdits(*p.Traks[1]);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].Duration, 9000u);  // 0.1 s in the movie's 90 kHz
  EXPECT_EQ(audio[0].MediaTime, -1);
  // MediaDuration was not given, so the edit runs to the end of the samples: 92160 ticks at 48 kHz
  // become 172800 at 90 kHz.
  EXPECT_EQ(audio[1].Duration, 90ull * 1024 * 90000 / 48000);
  EXPECT_EQ(audio[1].MediaTime, 0);

  // mvhd: 90 kHz, the longer track's presentation
  test::Cursor mvhd(p.Tree.Root.Find("moov/mvhd")->Body);
  EXPECT_EQ(mvhd.Full().first, 0);
  // Version 0 has 32-bit creation and modification times, 8 bytes together. In version 1 they
  // would take 16, so the version is checked first.
  mvhd.Skip(8);
  EXPECT_EQ(mvhd.U32(), 90000u);
  // Delay counts towards a track's length: 9000 + 172800 = 181800 ticks, more than the video's
  // 180000, so audio sets the movie's duration.
  EXPECT_EQ(mvhd.U32(), 9000ull + 90ull * 1024 * 90000 / 48000);
}

TEST(ProgressiveTest, ExplicitEditsShowRunsInTheirPlaces) {
  // Sound with a hole: 10 frames, 0.5 s of nothing, 10 more frames.
  std::vector<ProgressiveTrack> tracks = {
      {.Config = test::VideoTrack(), .Samples = videoSamples(50)},
      {.Config = test::AudioTrack(),
       .Samples = audioSamples(20),
       .Edits = {{10240, 0}, {24000, -1}, {10240, 10240}}},
  };
  auto f = ProgressiveFile::Make(tracks);
  ASSERT_TRUE(f) << f.error().Text();
  auto p = parse(*f);
  auto audio = test::ReadEdits(*p.Traks[1]);
  ASSERT_EQ(audio.size(), 3u);
  // 10240 ticks at 48 kHz are 10240 * 90000 / 48000 = 19200 in the movie's timescale.
  EXPECT_EQ(audio[0].Duration, 19200u);  // in the movie's 90 kHz
  EXPECT_EQ(audio[0].MediaTime, 0);
  EXPECT_EQ(audio[1].Duration, 45000u);
  EXPECT_EQ(audio[1].MediaTime, -1);
  EXPECT_EQ(audio[2].Duration, 19200u);
  // Only durations are converted; the media time stays in the track's own timescale. The second
  // run starts right after the first in the media, since the hole exists in the edit list alone.
  EXPECT_EQ(audio[2].MediaTime, 10240);
}

TEST(ProgressiveTest, OffsetsPast4GiBTake64Bits) {
  // 2 hours of 25 fps at 1 MB a frame: no payload is ever held, the layout alone is checked.
  const size_t frames = 2 * 3600 * 25;
  std::vector<ProgressiveTrack> tracks = {
      {.Config = test::VideoTrack(), .Samples = videoSamples(frames, 1'000'000)},
  };
  auto f = ProgressiveFile::Make(tracks);
  ASSERT_TRUE(f) << f.error().Text();
  // The sum is about 196 GB, so it needs 64 bits although each sample's size fits in 32.
  uint64_t payload = 0;
  for (const Sample& s : tracks[0].Samples) payload += s.Size;
  EXPECT_EQ(f->Size(), f->Head().size() + payload);
  EXPECT_GT(f->Size(), uint64_t{1} << 32);

  auto p = parse(*f);
  const auto& mdat = p.Tree.Root.Children.back();
  EXPECT_EQ(mdat.Type, "mdat");
  EXPECT_EQ(mdat.Offset + 16, f->Head().size());  // size 1, then a 64-bit size
  EXPECT_EQ(mdat.Offset + mdat.Size, f->Size());
  auto tables = test::ReadSampleTables(*p.Traks[0]->Find("mdia/minf/stbl"));
  EXPECT_TRUE(tables.Co64);
  ASSERT_EQ(tables.ChunkOffsets.size(), f->Chunks().size());
  EXPECT_EQ(tables.ChunkOffsets.back(), f->Chunks().back().Offset);
  EXPECT_EQ(f->Chunks().back().Offset + f->Chunks().back().Size, f->Size());
  EXPECT_EQ(f->Chunks().front().Offset, f->Head().size());
}

TEST(ProgressiveTest, WithinReachOf32BitsStays32Bits) {
  // Payload just under 4 GiB: mdat's 32-bit size holds, and so do the offsets.
  std::vector<ProgressiveTrack> tracks = {
      {.Config = test::VideoTrack(), .Samples = videoSamples(4, 1'000'000'000)},
  };
  // The four samples add up to 4,000,000,006 bytes, which leaves about 295 MB below 2^32 for the
  // head.
  auto f = ProgressiveFile::Make(tracks);
  ASSERT_TRUE(f);
  auto p = parse(*f);
  EXPECT_EQ(p.Tree.Root.Children.back().Offset + 8, f->Head().size());
  EXPECT_FALSE(test::ReadSampleTables(*p.Traks[0]->Find("mdia/minf/stbl")).Co64);
}

TEST(ProgressiveTest, RefusesWhatCannotBeLaidOut) {
  const std::pair<const char*, std::vector<ProgressiveTrack>> cases[] = {
      {"no tracks", {}},
      {"no samples", {{.Config = test::VideoTrack()}}},
      {"same id twice",
       {{.Config = test::VideoTrack(), .Samples = videoSamples(1)},
        {.Config = test::VideoTrack(), .Samples = videoSamples(1)}}},
      {"negative media start",
       {{.Config = test::VideoTrack(), .Samples = videoSamples(1), .MediaStart = -1}}},
  };
  for (const auto& [name, tracks] : cases) {
    // The name tells which case failed, as all of them go through this one expectation.
    EXPECT_FALSE(ProgressiveFile::Make(tracks)) << name;
  }
}

}  // namespace
}  // namespace mp4
