/*
 * Runs short libaom clips, encoded once for the suite, through a fresh AV1Decoder per test. The
 * clips come in two forms, with obu_size and as an RTP receiver sees them, and DecodeEach demands
 * a picture of the right size from each unit. After bad, empty or doubled units the tests decode
 * further units, to show that the decoder still works.
 */
#include "writer/internal/ingest/decode/av1_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "media/av1/bitstream.h"
#include "writer/internal/ingest/decode/decode_testing.h"

namespace writer::ingest::decode {
namespace {

using test::Bytes;
using test::Unit;

struct Clip {
  std::vector<Unit> Rtp;        // OBUs as an RTP receiver gets them
  std::vector<Unit> WithSizes;  // OBUs as the encoder wrote them, obu_size included
};

struct Clips {
  Clip Small;  // 320x240
  Clip Tiny;   // 160x120
};

class AV1DecoderTest : public testing::Test {
 protected:
  // Without the encoder clips_ stays null and the tests skip. A clip that fails to encode or parse
  // comes back empty instead, and the size checks in SetUp fail.
  static void SetUpTestSuite() {
    if (!test::HaveEncoder("libaom-av1")) return;
    test::TempDir dir;
    auto make = [&](const std::string& size) -> Clip {
      const auto out = dir.Path() / (size + ".ivf");
      // No lag: every temporal unit holds one shown frame.
      auto st = test::RunFFmpeg("-f lavfi -i testsrc2=size=" + size +
                                ":rate=25 -frames:v 3 -c:v libaom-av1 -usage realtime"
                                " -cpu-used 8 -lag-in-frames 0 -f ivf " +
                                out.string());
      Clip clip;
      if (!st) return clip;
      auto bytes = test::ReadFile(out);
      if (!bytes) return clip;
      auto frames = test::ReadIVFFrames(*bytes);
      if (!frames) return clip;
      for (const Bytes& tu : *frames) {
        auto rtp = test::RTPStyleOBUs(tu);
        auto obus = av1::SplitLowOverhead(tu);
        if (!rtp || !obus) return Clip{};
        clip.Rtp.push_back(*rtp);
        Unit u;
        // Copied, since the clip outlives frames and tu.
        for (auto o : *obus) u.emplace_back(o.begin(), o.end());
        clip.WithSizes.push_back(std::move(u));
      }
      return clip;
    };
    clips_ = std::make_unique<Clips>(Clips{make("320x240"), make("160x120")});
  }
  static void TearDownTestSuite() { clips_.reset(); }

  void SetUp() override {
    if (!clips_) GTEST_SKIP() << "ffmpeg has no libaom-av1";
    ASSERT_EQ(clips_->Small.Rtp.size(), 3u);
    ASSERT_EQ(clips_->Tiny.Rtp.size(), 3u);
    ASSERT_TRUE(dec_.Initialize());
  }
  // GoogleTest calls this after a skipped SetUp too, so Close also meets a decoder that was never
  // initialized.
  void TearDown() override { dec_.Close(); }

  static std::unique_ptr<Clips> clips_;
  AV1Decoder dec_;
};

std::unique_ptr<Clips> AV1DecoderTest::clips_;

TEST_F(AV1DecoderTest, UnitsWithoutSizeFieldsDecode) {
  // The first unit can start a stream and the second cannot; the test with a doubled unit relies
  // on this to start over at tus[0].
  ASSERT_TRUE(av1::IsRandomAccess(clips_->Small.Rtp[0]));
  EXPECT_FALSE(av1::IsRandomAccess(clips_->Small.Rtp[1]));
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small.Rtp, 320, 240), "");
  // The first picture counts as one set-up, and later ones of the same size add none.
  EXPECT_EQ(dec_.Reinitializations(), 1u);
}

TEST_F(AV1DecoderTest, UnitsWithSizeFieldsDecode) {
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small.WithSizes, 320, 240), "");
}

TEST_F(AV1DecoderTest, ResolutionChangeRemakesFrameAndScaler) {
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small.Rtp, 320, 240), "");
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Tiny.Rtp, 160, 120), "");
  EXPECT_EQ(dec_.Reinitializations(), 2u);
}

TEST_F(AV1DecoderTest, UnreadableObuGivesItsErrorUnchanged) {
  const Bytes& sequenceHeader = clips_->Small.Rtp[0][0];
  struct Case {
    const char* Name;
    Unit Tu;
    std::string Error;
  };
  // Two cases put a good OBU first, so one bad OBU must refuse the whole unit. 0x34 announces an
  // extension byte that is absent; 0x32 announces a size, which is then 5 with one byte left, or
  // 0x80, whose top bit promises another LEB128 byte.
  const std::vector<Case> cases = {
      {"empty OBU after a sequence header", {sequenceHeader, {}}, "OBU header is missing"},
      {"forbidden bit", {{0x88, 0x00}}, "OBU forbidden bit is set"},
      {"extension header cut", {sequenceHeader, {0x34}}, "OBU extension header is truncated"},
      {"lying obu_size", {{0x32, 0x05, 0x00}}, "OBU size is larger than the bytes that follow"},
      {"obu_size cut", {{0x32, 0x80}}, "LEB128 value is truncated"},
  };
  for (const Case& c : cases) {
    auto pic = dec_.Decode(c.Tu);
    ASSERT_FALSE(pic) << c.Name;
    EXPECT_EQ(pic.error().Text(), c.Error) << c.Name;
  }
  // Nothing reached FFmpeg: the stream decodes from its start.
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small.Rtp, 320, 240), "");
}

TEST_F(AV1DecoderTest, EmptyUnitGivesNothing) {
  // FFmpeg takes an empty packet as the end of the stream, so the clip decoded afterwards shows
  // that the decoder was not put into its drain.
  auto pic = dec_.Decode(Unit{});
  ASSERT_TRUE(pic);
  EXPECT_FALSE(pic->has_value());
  EXPECT_EQ(test::DecodeEach(dec_, clips_->Small.Rtp, 320, 240), "");
}

TEST_F(AV1DecoderTest, UnitHoldingTwoFramesDoesNotStallTheDecoder) {
  // A unit that carries two temporal units (a lost marker bit) leaves a picture in FFmpeg, and
  // the next send is refused until it is taken out. Taking it out keeps the stream flowing;
  // otherwise every later unit would be refused.
  const auto& tus = clips_->Small.Rtp;
  Unit both = tus[0];
  both.insert(both.end(), tus[1].begin(), tus[1].end());
  // Five entries hold six temporal units, and DecodeEach asks for five pictures. From tus[0] on,
  // decoding no longer depends on the frames before it.
  const std::vector<Unit> stream = {both, tus[2], tus[0], tus[1], tus[2]};
  EXPECT_EQ(test::DecodeEach(dec_, stream, 320, 240), "");
}

TEST_F(AV1DecoderTest, CloseRightAfterInitialize) {
  AV1Decoder d;
  ASSERT_TRUE(d.Initialize());
  d.Close();
  EXPECT_EQ(d.Reinitializations(), 0u);
}

}  // namespace
}  // namespace writer::ingest::decode
