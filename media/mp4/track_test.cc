/*
 * Checks codec configuration and sample entry writing by comparing bytes. The config tests build a
 * configuration, hand it to codecBox inside a Track, and compare the box cut from the written
 * sample entry with bytes assembled by hand. Other cases check that unusable parameter sets, audio
 * configs and tracks are refused, and that samples get length prefixes. The tests share only
 * constants and two helpers, so they can run in any order.
 */
#include "media/mp4/track.h"

#include <gtest/gtest.h>

#include <string>

#include "media/mp4/box_reader_testing.h"

namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order; an empty part adds nothing, which lets a case without a Tail use the
// same expected list.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// libx264 SPS units: Main 320x240 and High 1920x1080 (cropped from 1088).
const Bytes kMainSps = test::FromHex("674d400deca0a0fd80880000030008000003019078a14cb0");
const Bytes kHighSps = test::FromHex("67640028acd940780227e5c044000003000400000300c83c60c658");
const Bytes kPps = test::FromHex("68ebe3cb22c0");

// The codec box inside the single sample entry.
Bytes codecBox(const Track& t, const char* entry, const char* box) {
  Bytes out;
  AppendSampleEntry(out, t);
  auto tree = test::ReadBoxes(out);
  EXPECT_EQ(tree.Error, "");
  const test::Box* b = tree.Root.Find(std::string(entry) + "/" + box);
  // Googletest's ASSERT macros need a void function, so a missing box is recorded as a failure and
  // an empty result returned, which then also fails the caller's comparison.
  if (b == nullptr) {
    ADD_FAILURE() << "no " << entry << "/" << box;
    return {};
  }
  // The slice starts at the box's own size field, so expected bytes must include the 8-byte
  // header.
  return Bytes(out.begin() + static_cast<ptrdiff_t>(b->Offset),
               out.begin() + static_cast<ptrdiff_t>(b->Offset + b->Size));
}

TEST(AvcConfigTest, RecordRepeatsTheSps) {
  struct Case {
    const char* Name;
    Bytes Sps;
    uint16_t Width, Height;
    Bytes Tail;  // after the PPS: the High profiles' extension
  };
  const Case cases[] = {
      {"main", kMainSps, 320, 240, {}},
      // chroma_format 1, bit depths 8, no SPS extensions
      {"high", kHighSps, 1920, 1080, test::FromHex("fdf8f800")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto config = MakeAvcConfig(c.Sps, kPps);
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->Width, c.Width);
    EXPECT_EQ(config->Height, c.Height);
    // Box header 8, six fixed bytes, SPS length 2, SPS, PPS count 1, PPS length 2, PPS, tail. Main
    // gives 8+6+2+24+1+2+6 = 49, High with its longer SPS and 4-byte tail 56. Only the lowest size
    // byte is computed, so the total must stay below 256.
    const auto size =
        static_cast<uint8_t>(8 + 6 + 2 + c.Sps.size() + 1 + 2 + kPps.size() + c.Tail.size());
    const Bytes want = cat({
        {0, 0, 0, size, 'a', 'v', 'c', 'C'},
        {1, c.Sps[1], c.Sps[2], c.Sps[3]},  // version, profile, compatibility, level
        {0xFF},                             // lengthSizeMinusOne 3
        {0xE1, 0, static_cast<uint8_t>(c.Sps.size())},
        c.Sps,
        {1, 0, static_cast<uint8_t>(kPps.size())},
        kPps,
        c.Tail,
    });
    EXPECT_EQ(codecBox({.Id = 1, .Codec = *config}, "avc1", "avcC"), want);

    Bytes entry;
    AppendSampleEntry(entry, {.Id = 1, .Codec = *config});
    test::Cursor cur(entry);
    // The 24 bytes are 6 reserved, 2 for the index and 16 pre_defined or reserved; width comes
    // before height, so the two reads must keep this order.
    cur.Skip(8 + 24);  // header, reserved, data_reference_index, pre_defined and reserved
    EXPECT_EQ(cur.U16(), c.Width);
    EXPECT_EQ(cur.U16(), c.Height);
  }
}

TEST(AvcConfigTest, RefusesWhatIsNotAParameterSet) {
  // Each call spoils one argument and keeps the other valid, so a refusal points to that argument.
  EXPECT_FALSE(MakeAvcConfig(kPps, kPps));
  EXPECT_FALSE(MakeAvcConfig(kMainSps, kMainSps));
  EXPECT_FALSE(MakeAvcConfig(Bytes{0x67, 0x4d}, kPps));  // truncated SPS
}

TEST(HevcConfigTest, RecordFromTheCallersFields) {
  // The parameter sets are three-byte stubs, so the expected profile, level and layer values come
  // from the fields set here.
  HevcConfig c{
      .GeneralProfileIdc = 1,
      .GeneralProfileCompatibilityFlags = 0x60000000,
      .GeneralConstraintIndicatorFlags = 0x900000000000,
      .GeneralLevelIdc = 93,
      .NumTemporalLayers = 1,
      .TemporalIdNested = true,
      .Width = 640,
      .Height = 360,
      .Vps = {{0x40, 0x01, 0x0C}},
      .Sps = {{0x42, 0x01, 0x01}},
      .Pps = {{0x44, 0x01, 0xC1}},
  };
  // Size 55 is the 8-byte header, 23 fixed bytes and three arrays of 8: type 1, count 2, length 2,
  // data 3. In 0x0F, one layer gives 0x08, nesting 0x04 and 4-byte lengths 0x03.
  const Bytes want = cat({
      {0, 0, 0, 55, 'h', 'v', 'c', 'C'},
      {1},                                // configurationVersion
      {0x01},                             // profile space 0, tier 0, profile idc 1
      {0x60, 0, 0, 0},                    // compatibility flags
      {0x90, 0, 0, 0, 0, 0},              // constraint indicator flags
      {93},                               // level
      {0xF0, 0x00},                       // min_spatial_segmentation_idc
      {0xFC},                             // parallelismType
      {0xFD},                             // chroma 4:2:0
      {0xF8, 0xF8},                       // bit depths 8
      {0, 0},                             // avgFrameRate
      {0x0F},                             // one layer, nested, 4-byte lengths
      {3},                                // arrays
      {0xA0, 0, 1, 0, 3, 0x40, 1, 0x0C},  // complete VPS array
      {0xA1, 0, 1, 0, 3, 0x42, 1, 0x01},  // SPS
      {0xA2, 0, 1, 0, 3, 0x44, 1, 0xC1},  // PPS
  });
  EXPECT_EQ(codecBox({.Id = 1, .Codec = c}, "hvc1", "hvcC"), want);
}

// Descriptor lengths count what follows them: 13 fixed bytes plus 4 give 17, then 3 + 19 + 3 give
// 25, and 12 + 27 give the box's 39.
TEST(AacConfigTest, EsdsCarriesTheAudioSpecificConfig) {
  auto c = MakeAacConfig(Bytes{0x11, 0x88});  // AAC LC, 48 kHz, mono
  ASSERT_TRUE(c);
  // clang-format off
  const Bytes want = {
      0, 0, 0, 39, 'e', 's', 'd', 's', 0, 0, 0, 0,  // full box
      0x03, 25, 0, 2, 0,                            // ES_Descriptor: ES_ID 2, no flags
      0x04, 17, 0x40, 0x15,                         // DecoderConfig: 14496-3 audio stream
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // buffer size, max and average bitrate
      0x05, 2, 0x11, 0x88,                          // DecoderSpecificInfo
      0x06, 1, 2,                                   // SLConfig: predefined for MP4
  };
  // clang-format on
  EXPECT_EQ(codecBox({.Id = 2, .Timescale = 48000, .Codec = *c}, "mp4a", "esds"), want);
}

// The fields are 5 bits of object type, 4 of rate index and 4 of channels: 0x12 0x10 reads as 2,
// 4, 2, hence 44100 Hz stereo. Index 15 puts a 24-bit rate before the channels.
TEST(AacConfigTest, ReadsRateAndChannels) {
  struct Case {
    Bytes Asc;
    bool Ok;
    uint32_t Rate;
    uint16_t Channels;
  };
  const Case cases[] = {
      {{0x11, 0x88}, true, 48000, 1},
      {{0x12, 0x10}, true, 44100, 2},
      {{0x15, 0x88}, true, 8000, 1},
      {{0x17, 0x80, 0x00, 0x00, 0x08}, false, 0, 0},     // explicit rate 0
      {{0x17, 0x80, 0x1F, 0x40, 0x10}, true, 16000, 2},  // escape to an explicit 24-bit rate
      {{0x16, 0x88}, false, 0, 0},                       // reserved frequency index 13
      {{0x11, 0x80}, false, 0, 0},                       // channel configuration 0
      {{0x11}, false, 0, 0},                             // truncated
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto got = MakeAacConfig(c.Asc);
    // Fatal on a mismatch, because the checks below dereference got.
    ASSERT_EQ(bool(got), c.Ok) << ::testing::PrintToString(c.Asc);
    if (!c.Ok) continue;
    EXPECT_EQ(got->SampleRate, c.Rate);
    EXPECT_EQ(got->ChannelCount, c.Channels);
  }
}

TEST(TrackTest, RefusesWhatCannotBeWritten) {
  auto avc = *MakeAvcConfig(kMainSps, kPps);
  AvcConfig noPps = avc;
  noPps.Pps.clear();
  AvcConfig hugeSps = avc;
  // 70000 exceeds 65535, the largest length a 16-bit field can hold.
  hugeSps.Sps.front().resize(70000);
  HevcConfig noVps{.Sps = {{0x42, 1}}, .Pps = {{0x44, 1}}};
  const std::pair<const char*, Track> cases[] = {
      {"id 0", {.Id = 0, .Codec = avc}},
      {"zero timescale", {.Id = 1, .Timescale = 0, .Codec = avc}},
      {"no PPS", {.Id = 1, .Codec = noPps}},
      {"SPS beyond 16-bit length", {.Id = 1, .Codec = hugeSps}},
      {"no VPS", {.Id = 1, .Codec = noVps}},
      {"empty AudioSpecificConfig", {.Id = 1, .Codec = AacConfig{}}},
  };
  for (const auto& [name, t] : cases) EXPECT_FALSE(CheckTrack(t)) << name;
  // Control case: the same AVC config passes with a nonzero id and the default timescale, so the
  // refusals above come from what each AVC case changed.
  EXPECT_TRUE(CheckTrack({.Id = 1, .Codec = avc}));
}

TEST(TrackTest, LengthPrefixedSamples) {
  const Bytes a = {0x65, 1, 2};
  const Bytes b = {0x06};
  // The spans only borrow a and b, which must outlive both calls below.
  const std::span<const uint8_t> nalus[] = {a, b};
  Bytes out;
  AppendLengthPrefixed(out, nalus);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 1, 0x06}));
  // The size computed in advance must equal what was written: (4 + 3) + (4 + 1) = 12 bytes.
  EXPECT_EQ(LengthPrefixedSize(nalus), out.size());
}

}  // namespace
}  // namespace mp4
