/*
 * Pins the exact text of the playlist encoders and the input they must refuse. Encoded results are
 * compared whole, with a string in the test or with a golden file, so a change of tag order, line
 * ends or number format shows. Refusal cases spoil one value of a playlist and expect an error
 * from Encode.
 */
#include "media/hls/playlist.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "support/testing/golden.h"

namespace hls {
namespace {

// Compares with media/hls/testdata/<name> (ORV_UPDATE_GOLDEN=1 rewrites it).
void ExpectGolden(const std::string& name, const std::string& text) {
  EXPECT_EQ(support::test::CompareGolden("media/hls/testdata/" + name, text), "");
}

TEST(MediaPlaylistTest, LiveWithGapGolden) {
  MediaPlaylist p;
  p.MediaSequence = 4;
  // The numbers in the names jump from 5 to 7, and the third segment carries the discontinuity
  // flag for that gap. Clients number segments by position from MediaSequence, so a_7.ts has
  // sequence number 6.
  p.Segments = {
      {"./a_4.ts", 60, "", false}, {"./a_5.ts", 60, "", false}, {"./a_7.ts", 60, "", true}};
  auto text = Encode(p);
  ASSERT_TRUE(text) << text.error().Text();
  ExpectGolden("media_gap.m3u8", *text);
}

TEST(MediaPlaylistTest, OneSegmentKeepsTargetAndHasNoEndTag) {
  MediaPlaylist p;
  p.Segments = {{"x.ts", 60, "", false}};
  auto text = Encode(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n"
            "#EXTINF:60.000,\nx.ts\n");
}

// An event playlist that has lost its oldest segments and is over: type, both sequences, the
// end tag; pieces encoded on their own make the same text.
TEST(MediaPlaylistTest, EventWithSequencesAndEnd) {
  MediaPlaylist p;
  p.PlaylistType = "EVENT";
  p.MediaSequence = 11;
  p.DiscontinuitySequence = 2;
  p.Segments = {{"a_11.ts", 60, "", true}, {"a_12.ts", 59.5, "", false}};
  p.EndList = true;
  auto text = Encode(p);
  ASSERT_TRUE(text);
  const std::string want =
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-MEDIA-SEQUENCE:11\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-TARGETDURATION:60\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:60.000,\na_11.ts\n#EXTINF:59.500,\na_12.ts\n"
      "#EXT-X-ENDLIST\n";
  EXPECT_EQ(*text, want);
  // EncodeHeader does not look at the segments, so the target is passed in: 60, the ceiling of the
  // longer duration. Neither piece writes the end tag, hence the literal.
  EXPECT_EQ(EncodeHeader(p, 60) + *EncodeSegment(p.Segments[0]) + *EncodeSegment(p.Segments[1]) +
                "#EXT-X-ENDLIST\n",
            want);
  p.PlaylistType = "EVENT\n#X";
  EXPECT_FALSE(Encode(p));
}

TEST(MediaPlaylistTest, TargetDurationIsCeilingOfLongest) {
  struct Case {
    std::vector<double> Durations;
    uint64_t Want;
  };
  // 59.001 and 60.2 tell a ceiling from rounding to nearest, which would give 59 and 60. No
  // segments give 0.
  const Case cases[] = {{{}, 0}, {{60}, 60}, {{59.001}, 60}, {{10, 60.2, 3}, 61}, {{0.5}, 1}};
  for (const auto& c : cases) {
    MediaPlaylist p;
    for (double d : c.Durations) p.Segments.push_back({"s.ts", d, "", false});
    EXPECT_EQ(TargetDuration(p), c.Want) << c.Durations.size();
  }
}

TEST(MediaPlaylistTest, RefusesWhatBreaksTheGrammar) {
  // An empty or blank URI leaves no URI line, a leading # turns it into a tag or comment, and a
  // line break splits it in two.
  const MediaSegment cases[] = {
      {"", 60, "", false},
      {"#a.ts", 60, "", false},
      {"a\nb.ts", 60, "", false},
      {"a.ts\r", 60, "", false},
      {" ", 60, "", false},
      {"a.ts", -1, "", false},
      {"a.ts", std::nan(""), "", false},
      {"a.ts", std::numeric_limits<double>::infinity(), "", false},
      {"a.ts", 60, "two\nlines", false},
  };
  for (const auto& c : cases) {
    MediaPlaylist p;
    p.Segments = {c};
    EXPECT_FALSE(Encode(p)) << c.Uri << " " << c.Duration << " " << c.Title;
  }
}

// fMP4 segments: the initialization section's tag before the first segment, version 7.
TEST(MediaPlaylistTest, MapComesBeforeTheSegmentsAtVersionSeven) {
  MediaPlaylist p;
  p.MapUri = "./init_1.mp4";
  p.Segments = {{"./a_1.m4s", 60, "", false}};
  auto text = Encode(p);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n"
            "#EXT-X-MAP:URI=\"./init_1.mp4\"\n#EXTINF:60.000,\n./a_1.m4s\n");
  // A quote would end the quoted URI attribute early, and a line feed would end the tag. Encode
  // reports an error, while EncodeHeader returns a plain string and can only leave the tag out.
  for (const char* bad : {"a\"b.mp4", "a\nb.mp4"}) {
    p.MapUri = bad;
    EXPECT_FALSE(Encode(p)) << bad;
    EXPECT_EQ(EncodeHeader(p, 60).find("EXT-X-MAP"), std::string::npos) << bad;
  }
}

TEST(MasterPlaylistTest, VariantsGolden) {
  MasterPlaylist p;
  p.Variants.push_back({7, 750000, "avc1.42E01E", Resolution{1280, 720}, "cam-camera 1280-720",
                        29.997, "./1280-720/Mediacam.m3u8", 612345});
  // This ProgramId is the largest uint32_t, which would print as -1 if it passed through a signed
  // 32-bit number.
  p.Variants.push_back({4294967295u, 550000, "avc1.42E01E", std::nullopt, "cam-camera resolution",
                        29.997, "./resolution/Mediacam.m3u8", std::nullopt});
  p.Variants.push_back(
      {std::nullopt, 150000, "", std::nullopt, "", std::nullopt, "low.m3u8", std::nullopt});
  auto text = Encode(p);
  ASSERT_TRUE(text) << text.error().Text();
  ExpectGolden("master.m3u8", *text);
}

TEST(MasterPlaylistTest, NoVariants) {
  auto text = Encode(MasterPlaylist{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "#EXTM3U\n#EXT-X-VERSION:6\n");
}

TEST(MasterPlaylistTest, RefusesWhatBreaksTheGrammar) {
  Variant good{1, 1, "avc1.42E01E", Resolution{1, 1}, "n", 25.0, "m.m3u8", std::nullopt};
  std::vector<Variant> cases(7, good);
  cases[0].Uri = "";
  cases[1].Uri = "#m.m3u8";
  cases[2].Uri = "m\n#EXT-X-ENDLIST";
  cases[3].Name = "say \"hi\"";
  cases[4].Codecs = "avc1\r";
  cases[5].FrameRate = 0;
  cases[6].FrameRate = std::nan("");
  for (size_t i = 0; i < cases.size(); ++i) {
    MasterPlaylist p;
    // The good variant goes first, so Encode must look past the first entry to find the bad value.
    p.Variants = {good, cases[i]};
    EXPECT_FALSE(Encode(p)) << "case " << i;
  }
}

TEST(EscapePathSegmentTest, KeepsUnreservedEncodesTheRest) {
  struct Case {
    std::string_view In, Want;
  };
  // Escaping the slash keeps the text one path segment, and escaping the percent sign keeps it
  // from being read as an escape. The byte 0xFF must come out as FF, not as a sign-extended value.
  const Case cases[] = {
      {"1920-1080", "1920-1080"},
      {"Media~cam_1.m3u8", "Media~cam_1.m3u8"},
      {"realmonitor?channel=1&subtype=0", "realmonitor%3Fchannel%3D1%26subtype%3D0"},
      {"a b/c#d%", "a%20b%2Fc%23d%25"},
      {"\n\xff", "%0A%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace hls
