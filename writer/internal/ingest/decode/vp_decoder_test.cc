/*
 * Exercises VPDecoder on short VP8 and VP9 clips that ffmpeg encodes once for the suite and that
 * are read back frame by frame from IVF files. The fixture holds only the clips; each test makes
 * its own decoders, because the codec is fixed at construction. The tests cover both codecs, the
 * default codec, a change of size, frames that give no picture, and closing before any picture. If
 * either encoder is missing, the tests are skipped.
 */
#include "writer/internal/ingest/decode/vp_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "writer/internal/ingest/decode/decode_testing.h"

namespace writer::ingest::decode {
namespace {

using test::Bytes;

struct Clips {
  std::vector<Bytes> Vp8;      // 320x240
  std::vector<Bytes> Vp8Tiny;  // 160x120
  std::vector<Bytes> Vp9;      // 320x240
};

class VPDecoderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves clips_ null, so that SetUp skips instead of dereferencing it.
    if (!test::HaveEncoder("libvpx") || !test::HaveEncoder("libvpx-vp9")) return;
    test::TempDir dir;
    auto make = [&](const std::string& encoder, const std::string& size) -> std::vector<Bytes> {
      // Encoder and size together give each of the three clips its own file.
      const auto out = dir.Path() / (encoder + size + ".ivf");
      // Real-time settings: no hidden alternate reference frames, one picture per frame.
      auto st = test::RunFFmpeg(
          "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 3 -c:v " + encoder +
          " -deadline realtime -cpu-used 8 -lag-in-frames 0 -f ivf " + out.string());
      // Each failure in here gives an empty clip, which the size checks in SetUp report.
      if (!st) return {};
      auto bytes = test::ReadFile(out);
      if (!bytes) return {};
      auto frames = test::ReadIVFFrames(*bytes);
      return frames ? *frames : std::vector<Bytes>{};
    };
    clips_ = std::make_unique<Clips>();
    clips_->Vp8 = make("libvpx", "320x240");
    clips_->Vp8Tiny = make("libvpx", "160x120");
    clips_->Vp9 = make("libvpx-vp9", "320x240");
  }
  static void TearDownTestSuite() { clips_.reset(); }

  void SetUp() override {
    if (!clips_) GTEST_SKIP() << "ffmpeg has no libvpx";
    ASSERT_EQ(clips_->Vp8.size(), 3u);
    ASSERT_EQ(clips_->Vp8Tiny.size(), 3u);
    ASSERT_EQ(clips_->Vp9.size(), 3u);
  }

  static std::unique_ptr<Clips> clips_;
};

std::unique_ptr<Clips> VPDecoderTest::clips_;

TEST_F(VPDecoderTest, EachCodecDecodesItsFrames) {
  struct Case {
    const char* Name;
    VPCodec Codec;
    const std::vector<Bytes>& Frames;
  };
  const std::vector<Case> cases = {
      {"VP8", VPCodec::kVP8, clips_->Vp8},
      {"VP9", VPCodec::kVP9, clips_->Vp9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    VPDecoder dec(c.Codec);
    ASSERT_TRUE(dec.Initialize());
    EXPECT_EQ(test::DecodeEach(dec, c.Frames, 320, 240), "");
    // Three pictures of one size and format need the RGBA frame and scaler only once.
    EXPECT_EQ(dec.Reinitializations(), 1u);
    dec.Close();
  }
}

TEST_F(VPDecoderTest, DefaultIsVP8) {
  VPDecoder dec;
  ASSERT_TRUE(dec.Initialize());
  // A VP9 key frame lacks the VP8 start code (RFC 6386 section 9.1): refused, not an error.
  auto pic = dec.Decode(clips_->Vp9[0]);
  ASSERT_TRUE(pic);
  EXPECT_FALSE(pic->has_value());
  // The refused frame must leave the decoder usable: the whole VP8 clip still decodes on it.
  EXPECT_EQ(test::DecodeEach(dec, clips_->Vp8, 320, 240), "");
  dec.Close();
}

TEST_F(VPDecoderTest, ResolutionChangeRemakesFrameAndScaler) {
  VPDecoder dec;
  ASSERT_TRUE(dec.Initialize());
  EXPECT_EQ(test::DecodeEach(dec, clips_->Vp8, 320, 240), "");
  // The new clip begins with a key frame, which carries its own size, so the open decoder can
  // switch without another Initialize.
  EXPECT_EQ(test::DecodeEach(dec, clips_->Vp8Tiny, 160, 120), "");
  EXPECT_EQ(dec.Reinitializations(), 2u);
  dec.Close();
}

TEST_F(VPDecoderTest, FramesWithoutPictureAreNoError) {
  // Ten bytes are exactly the uncompressed start of a VP8 key frame: a 3-byte tag, a 3-byte start
  // code and 4 bytes of dimensions. The size can be read, but no picture data follows.
  Bytes cut(clips_->Vp8[0].begin(), clips_->Vp8[0].begin() + 10);
  struct Case {
    const char* Name;
    Bytes Frame;
  };
  const std::vector<Case> cases = {
      {"empty frame", {}},
      {"garbage", {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2B}},  // key frame tag, wrong start code
      {"key frame cut short", cut},
      {"inter frame before any key frame", clips_->Vp8[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new decoder for each case: after a key frame from an earlier case, the lone inter frame
    // would have a reference and could give a picture.
    VPDecoder dec;
    ASSERT_TRUE(dec.Initialize());
    auto pic = dec.Decode(c.Frame);
    ASSERT_TRUE(pic) << pic.error().Text();
    EXPECT_FALSE(pic->has_value());
    // An empty frame must not have put FFmpeg into its end-of-stream drain.
    EXPECT_EQ(test::DecodeEach(dec, clips_->Vp8, 320, 240), "");
    dec.Close();
  }
}

TEST_F(VPDecoderTest, CloseRightAfterInitialize) {
  for (VPCodec codec : {VPCodec::kVP8, VPCodec::kVP9}) {
    VPDecoder dec(codec);
    ASSERT_TRUE(dec.Initialize());
    dec.Close();
    // No picture was decoded, so no RGBA frame or scaler was made.
    EXPECT_EQ(dec.Reinitializations(), 0u);
  }
}

}  // namespace
}  // namespace writer::ingest::decode
