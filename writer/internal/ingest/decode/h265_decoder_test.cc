/*
 * Exercises H265Decoder on short clips that ffmpeg encodes from a test pattern. The suite encodes
 * them once, splits them into access units and shares them between the tests, while the fixture
 * opens and closes a decoder around each test. The tests cover picture layout, reuse and remaking
 * of the RGBA frame, units that give no picture, and the Initialize and Close cycle. Without
 * libx265 the tests are skipped.
 */
#include "writer/internal/ingest/decode/h265_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "writer/internal/ingest/decode/decode_testing.h"

namespace writer::ingest::decode {
namespace {

using test::Unit;

// The nal_unit_type of a video parameter set.
constexpr int kVps = 32;

struct Clips {
  std::vector<Unit> FullHD;    // 1920x1080, 4:2:0
  std::vector<Unit> Small;     // 320x240, 4:2:0
  std::vector<Unit> Small444;  // 320x240, 4:4:4
};

// Encoded once for the suite; three frames each, no B-frames, so every access unit gives its
// picture at once.
class H265DecoderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves clips_ null, which SetUp takes as the sign to skip.
    if (!test::HaveEncoder("libx265")) return;
    test::TempDir dir;
    clips_ = std::make_unique<Clips>();
    auto make = [&](const std::string& size, const std::string& pixFmt) -> std::vector<Unit> {
      // The name holds both size and pixel format, so the two 320x240 clips do not overwrite each
      // other.
      const auto out = dir.Path() / (size + pixFmt + ".h265");
      auto st = test::RunFFmpeg("-f lavfi -i testsrc2=size=" + size +
                                ":rate=25 -frames:v 3 -pix_fmt " + pixFmt +
                                " -c:v libx265 -preset ultrafast"
                                " -x265-params log-level=none:bframes=0 -f hevc " +
                                out.string());
      // A failed encode gives an empty clip, which the size checks in SetUp then report.
      if (!st) return {};
      auto bytes = test::ReadFile(out);
      return bytes ? test::SplitH265AccessUnits(*bytes) : std::vector<Unit>{};
    };
    clips_->FullHD = make("1920x1080", "yuv420p");
    clips_->Small = make("320x240", "yuv420p");
    clips_->Small444 = make("320x240", "yuv444p");
  }
  static void TearDownTestSuite() { clips_.reset(); }

  void SetUp() override {
    // This must come before the checks below, which dereference clips_.
    if (!clips_) GTEST_SKIP() << "ffmpeg has no libx265";
    ASSERT_EQ(clips_->FullHD.size(), 3u);
    ASSERT_EQ(clips_->Small.size(), 3u);
    ASSERT_EQ(clips_->Small444.size(), 3u);
    ASSERT_TRUE(dec_.Initialize());
  }
  // GoogleTest runs this after a skipped SetUp too, so Close may meet a decoder that was never
  // opened.
  void TearDown() override { dec_.Close(); }

  static std::unique_ptr<Clips> clips_;
  H265Decoder dec_;
};

std::unique_ptr<Clips> H265DecoderTest::clips_;

TEST_F(H265DecoderTest, FullHDPictureSizeAndStride) {
  auto pic = dec_.Decode(clips_->FullHD[0]);
  ASSERT_TRUE(pic && pic->has_value());
  // 1920 x 1080 pixels of 4 bytes are 8,294,400 bytes, and one row is 1920 x 4 = 7,680.
  EXPECT_EQ((*pic)->Pix.size(), 8'294'400u);
  EXPECT_EQ((*pic)->Stride, 7'680);
  // Opaque, and not blank: the test pattern has colour.
  const auto pix = (*pic)->Pix;
  // Starts at the first alpha byte and steps by a multiple of 4, so each sample is an alpha byte
  // again.
  for (size_t i = 3; i < pix.size(); i += 4 * 997) ASSERT_EQ(pix[i], 0xFF) << "pixel " << i / 4;
  std::set<uint32_t> colours;
  // Each step lands on a red byte; the three colour bytes are packed into one number so that the
  // set counts distinct colours.
  for (size_t i = 0; i < pix.size(); i += 4 * 10007) {
    colours.insert(uint32_t(pix[i]) << 16 | uint32_t(pix[i + 1]) << 8 | pix[i + 2]);
  }
  EXPECT_GT(colours.size(), 4u);
  // The first unit is already decoded, and the others depend on it, so the same decoder goes on
  // from the second.
  EXPECT_EQ(test::DecodeEach(dec_, std::span<const Unit>(clips_->FullHD).subspan(1), 1920, 1080),
            "");
  EXPECT_EQ(dec_.Reinitializations(), 1u);
}

TEST_F(H265DecoderTest, PicturesReuseOneFrame) {
  auto first = dec_.Decode(clips_->Small[0]);
  ASSERT_TRUE(first && first->has_value());
  // Pix is a view, so an equal address later shows that the picture was written into the same
  // frame.
  const uint8_t* pixels = (*first)->Pix.data();
  for (size_t i = 1; i < clips_->Small.size(); ++i) {
    auto pic = dec_.Decode(clips_->Small[i]);
    ASSERT_TRUE(pic && pic->has_value());
    EXPECT_EQ((*pic)->Pix.data(), pixels);
  }
  EXPECT_EQ(dec_.Reinitializations(), 1u);
}

TEST_F(H265DecoderTest, ResolutionChangeRemakesFrameAndScaler) {
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small, 320, 240), "");
  EXPECT_EQ(test::DecodeEach(dec_, clips_->FullHD, 1920, 1080), "");
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small, 320, 240), "");
  // Only one frame and scaler are kept at a time, so going back to 320x240 makes them again: 1 + 1
  // + 1.
  EXPECT_EQ(dec_.Reinitializations(), 3u);
}

TEST_F(H265DecoderTest, PixelFormatChangeAtSameSizeRemakesScaler) {
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small, 320, 240), "");
  EXPECT_EQ(dec_.Reinitializations(), 1u);
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small444, 320, 240), "");
  // Width and height are the same in both clips, so only the recorded source format can cause the
  // second remake.
  EXPECT_EQ(dec_.Reinitializations(), 2u);
}

TEST_F(H265DecoderTest, UnitsWithoutPictureAreNoError) {
  const Unit& idr = clips_->Small[0];
  // The type is the six bits after the top bit of the first byte: 0x40 shifted right by one is 32.
  auto vps = std::find_if(idr.begin(), idr.end(),
                          [](const auto& n) { return ((n[0] >> 1) & 0x3F) == kVps; });
  ASSERT_NE(vps, idr.end());
  struct Case {
    const char* Name;
    Unit Au;
  };
  // The empty access unit never reaches FFmpeg, while the one empty NAL unit is sent as a bare
  // start code of four bytes.
  const std::vector<Case> cases = {
      {"empty access unit", {}},
      {"one empty NAL unit", {{}}},
      {"parameter set only", {*vps}},
      {"slice without parameter sets", {idr.back()}},
      {"garbage", {{0x26, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x12}}},
  };
  for (const Case& c : cases) {
    // A new decoder for each case, because parameter sets left from an earlier one would let the
    // lone slice decode.
    H265Decoder fresh;
    ASSERT_TRUE(fresh.Initialize());
    auto pic = fresh.Decode(c.Au);
    ASSERT_TRUE(pic) << c.Name << ": " << pic.error().Text();
    EXPECT_FALSE(pic->has_value()) << c.Name;
    // The decoder goes on with a good stream.
    auto good = fresh.Decode(idr);
    ASSERT_TRUE(good) << c.Name;
    EXPECT_TRUE(good->has_value()) << c.Name;
    fresh.Close();
  }
}

TEST_F(H265DecoderTest, CloseRightAfterInitialize) {
  H265Decoder d;
  ASSERT_TRUE(d.Initialize());
  d.Close();
  // The frame and scaler are made on the first picture, not by Initialize, so the count is still
  // zero.
  EXPECT_EQ(d.Reinitializations(), 0u);
  d.Close();  // a second close is harmless
}

TEST_F(H265DecoderTest, RestartsKeepMemoryFlat) {
  // Under LeakSanitizer a codec context left behind by any cycle fails the run.
  H265Decoder d;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(d.Initialize());
    // Five of the 50 cycles (0, 10, 20, 30, 40) also decode, so the release of the RGBA frame and
    // scaler is covered besides that of a decoder that was only opened.
    if (i % 10 == 0) {
      auto pic = d.Decode(clips_->Small[0]);
      ASSERT_TRUE(pic && pic->has_value());
    }
    d.Close();
  }
}

// Covers both states without a codec context: before the first Initialize and after Close.
TEST_F(H265DecoderTest, DecodeOutsideInitializeAndCloseIsAnError) {
  H265Decoder d;
  auto before = d.Decode(clips_->Small[0]);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "decoder is not initialized");
  ASSERT_TRUE(d.Initialize());
  d.Close();
  auto after = d.Decode(clips_->Small[0]);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "decoder is not initialized");
}

}  // namespace
}  // namespace writer::ingest::decode
