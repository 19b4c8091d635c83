/*
 * Checks the bytes of the initialisation segment, fragment heads and producer references, and the
 * track lists and runs that must be refused. The initialisation segment is compared with a golden
 * file and read back as a box tree; the fragment is compared with a byte table written out in the
 * test. The tracks come from the shared test helpers, the video with id 1 and the audio with id 2.
 */
#include "media/mp4/fragmented.h"

#include <gtest/gtest.h>

#include <string>

#include "media/mp4/box_reader_testing.h"
#include "support/testing/golden.h"

namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Track> tracks() { return {test::VideoTrack(), test::AudioTrack()}; }

TEST(InitSegmentTest, Golden) {
  auto init = InitSegment(tracks());
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ(support::test::CompareGolden("media/mp4/testdata/init_avc_aac.mp4", *init), "");

  auto tree = test::ReadBoxes(*init);
  ASSERT_EQ(tree.Error, "");
  ASSERT_EQ(tree.Root.Children.size(), 2u);
  EXPECT_EQ(tree.Root.Children[0].Type, "ftyp");
  auto traks = tree.Root.FindAll("moov/trak");
  ASSERT_EQ(traks.size(), 2u);
  // The path goes through the sample entry, so it also shows that avcC is found where the fixed
  // fields of avc1 end.
  EXPECT_NE(traks[0]->Find("mdia/minf/stbl/stsd/avc1/avcC"), nullptr);
  EXPECT_NE(traks[1]->Find("mdia/minf/stbl/stsd/mp4a/esds"), nullptr);
  auto trex = tree.Root.FindAll("moov/mvex/trex");
  ASSERT_EQ(trex.size(), 2u);
  // The trex boxes follow the order of the tracks, so the second is the audio's. Full() steps over
  // version and flags and leaves the cursor at the id.
  test::Cursor c(trex[1]->Body);
  c.Full();
  EXPECT_EQ(c.U32(), 2u);  // track_ID
}

TEST(InitSegmentTest, RefusesBadTrackLists) {
  auto t = tracks();
  EXPECT_FALSE(InitSegment({}));
  std::vector<Track> twice = {t[0], t[0]};
  EXPECT_FALSE(InitSegment(twice));
  // Only the second track is spoiled and the ids differ, so the refusal shows that the check goes
  // beyond the first track.
  t[1].Timescale = 0;
  EXPECT_FALSE(InitSegment(t));
}

TEST(FragmentTest, ExactBytes) {
  // The negative offset needs the signed form of trun, and the video's decode time below needs 33
  // bits, so a truncated write would show.
  const FragmentSample video[] = {
      {.Duration = 3600, .Size = 1000, .CompositionOffset = 7200, .Sync = true},
      {.Duration = 3600, .Size = 200, .CompositionOffset = -3600, .Sync = false},
  };
  const FragmentSample audio[] = {{.Duration = 1024, .Size = 300}};
  const TrackRun runs[] = {
      {.TrackId = 1, .BaseMediaDecodeTime = 0x1'0000'0000, .Samples = video},
      {.TrackId = 2, .BaseMediaDecodeTime = 96000, .Samples = audio},
  };
  // With a byte already in the buffer, a size or data offset counted from the buffer's start
  // instead of the box's would come out wrong.
  Bytes out = {0xAA};  // appended to what is there
  AppendProducerReference(out, {.TrackId = 1,
                                .NtpTimestamp = 0xE7A1'2345'8000'0000,
                                .MediaTime = 0x1'0000'0000,
                                .Meaning = ReferenceTime::kEncoderOutput});
  ASSERT_TRUE(AppendFragmentHead(out, 7, runs));
  // clang-format off
  const Bytes want = {
      0xAA,
      // prft, version 1, flags 1: the reference track, NTP time, media time
      0, 0, 0, 32, 'p', 'r', 'f', 't', 1, 0, 0, 1, 0, 0, 0, 1,  //
      0xE7, 0xA1, 0x23, 0x45, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
      // moof of 24 + 96 + 80 bytes
      0, 0, 0, 200, 'm', 'o', 'o', 'f',  //
      0, 0, 0, 16, 'm', 'f', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 7,
      // traf of the video
      0, 0, 0, 96, 't', 'r', 'a', 'f',  //
      0, 0, 0, 16, 't', 'f', 'h', 'd', 0, 2, 0, 0, 0, 0, 0, 1,  // default-base-is-moof
      0, 0, 0, 20, 't', 'f', 'd', 't', 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
      0, 0, 0, 52, 't', 'r', 'u', 'n', 1, 0, 0x0F, 0x01,  // version 1, all per-sample fields
      0, 0, 0, 2,                                        // sample_count
      0, 0, 0, 208,                                      // data_offset: moof + mdat header
      0, 0, 0x0E, 0x10, 0, 0, 0x03, 0xE8, 0x02, 0, 0, 0, 0, 0, 0x1C, 0x20,  // sync, +7200
      0, 0, 0x0E, 0x10, 0, 0, 0, 0xC8, 0x01, 0x01, 0, 0, 0xFF, 0xFF, 0xF1, 0xF0,  // -3600
      // traf of the audio
      0, 0, 0, 80, 't', 'r', 'a', 'f',  //
      0, 0, 0, 16, 't', 'f', 'h', 'd', 0, 2, 0, 0, 0, 0, 0, 2,  //
      0, 0, 0, 20, 't', 'f', 'd', 't', 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x77, 0,
      0, 0, 0, 36, 't', 'r', 'u', 'n', 1, 0, 0x0F, 0x01, 0, 0, 0, 1,  //
      0, 0, 0x05, 0x80,                                                  // after the video's 1200
      0, 0, 0x04, 0, 0, 0, 0x01, 0x2C, 0x02, 0, 0, 0, 0, 0, 0, 0,        //
      // mdat header: 8 + 1500
      0, 0, 0x05, 0xE4, 'm', 'd', 'a', 't',
  };
  // clang-format on
  EXPECT_EQ(out, want);
}

TEST(FragmentTest, RefusesEmptyRuns) {
  Bytes out;
  EXPECT_FALSE(AppendFragmentHead(out, 1, {}));
  // Samples is left at its default, an empty span, so the list holds a run but the run holds
  // nothing.
  const TrackRun empty[] = {{.TrackId = 1}};
  EXPECT_FALSE(AppendFragmentHead(out, 1, empty));
}

TEST(NtpTimestampTest, FromUnixTime) {
  using namespace std::chrono;
  EXPECT_EQ(NtpTimestamp(system_clock::time_point{}), uint64_t{2208988800} << 32);
  // 1.5 seconds after the epoch adds one whole second to the upper 32 bits and puts half of 2^32
  // in the lower.
  EXPECT_EQ(NtpTimestamp(system_clock::time_point{milliseconds(1500)}),
            (uint64_t{2208988801} << 32) | 0x80000000);
}

}  // namespace
}  // namespace mp4
