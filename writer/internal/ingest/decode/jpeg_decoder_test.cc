/*
 * Checks JPEGDecoder on a colour and a grey image that ffmpeg encodes once for the suite. The
 * tests cover picture layout, reuse of the pixel buffer and the refusal of bad images, several of
 * which are made by cutting or patching the good one. One decoder runs through all the bad images,
 * so every case after the first also shows that it recovers from the refusal before it.
 */
#include "writer/internal/ingest/decode/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "writer/internal/ingest/decode/decode_testing.h"

namespace writer::ingest::decode {
namespace {

using test::Bytes;

struct Images {
  Bytes Colour;  // 640x480, 4:2:0
  Bytes Grey;    // 320x240, one component
};

class JPEGDecoderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::TempDir dir;
    auto make = [&](const std::string& size, const std::string& pixFmt) -> Bytes {
      const auto out = dir.Path() / (size + pixFmt + ".jpg");
      auto st = test::RunFFmpeg("-f lavfi -i testsrc2=size=" + size + " -frames:v 1 -pix_fmt " +
                                pixFmt + " -c:v mjpeg -f image2 " + out.string());
      // A failed encode gives empty bytes, which SetUp reports before a test uses them.
      if (!st) return {};
      auto bytes = test::ReadFile(out);
      return bytes ? *bytes : Bytes{};
    };
    images_ =
        std::make_unique<Images>(Images{make("640x480", "yuvj420p"), make("320x240", "gray")});
  }
  static void TearDownTestSuite() { images_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(images_->Colour.empty());
    ASSERT_FALSE(images_->Grey.empty());
  }

  static std::unique_ptr<Images> images_;
};

std::unique_ptr<Images> JPEGDecoderTest::images_;

// Start of frame, baseline (ITU-T T.81 B.2.2): marker, length, precision, height, width.
size_t sofOffset(const Bytes& jpeg) {
  // The bound keeps ten bytes from i in range, enough for the marker, length, precision, height
  // and width.
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return i;
  }
  // Zero can mean "not found" because a JPEG begins with its start-of-image marker, never with
  // this one.
  return 0;
}

TEST_F(JPEGDecoderTest, Pictures) {
  struct Case {
    const char* Name;
    const Bytes& Image;
    int Width;
    int Height;
  };
  const std::vector<Case> cases = {
      {"colour", images_->Colour, 640, 480},
      {"grey", images_->Grey, 320, 240},
  };
  JPEGDecoder dec;
  for (const Case& c : cases) {
    auto pic = dec.Decode(c.Image);
    ASSERT_TRUE(pic) << c.Name << ": " << pic.error().Text();
    // For the colour image this is 640 x 480 x 4 = 1,228,800 bytes.
    EXPECT_EQ(pic->Pix.size(), size_t(c.Width) * c.Height * 4) << c.Name;
    EXPECT_EQ(pic->Stride, c.Width * 4) << c.Name;
    EXPECT_EQ(pic->Rect.Max.X, c.Width) << c.Name;
    EXPECT_EQ(pic->Rect.Max.Y, c.Height) << c.Name;
    // Neither JPEG has an alpha channel, so the decoder has to fill in opaque alpha.
    EXPECT_EQ(pic->Pix[3], 0xFF) << c.Name;
  }
}

TEST_F(JPEGDecoderTest, SameSizeReusesThePixels) {
  JPEGDecoder dec;
  auto a = dec.Decode(images_->Colour);
  ASSERT_TRUE(a);
  const uint8_t* pixels = a->Pix.data();
  auto b = dec.Decode(images_->Colour);
  ASSERT_TRUE(b);
  // The second picture has overwritten the first in place, so both views show the same memory.
  EXPECT_EQ(b->Pix.data(), pixels);
}

TEST_F(JPEGDecoderTest, CorruptImagesAreRefused) {
  const Bytes& good = images_->Colour;
  const size_t sof = sofOffset(good);
  ASSERT_NE(sof, 0u);
  Bytes huge = good;  // claims 65500 x 65500, the most libjpeg reads
  // Height is at offset 5 and width at offset 7, high byte first: 0xFFDC is 65500. The picture
  // would need 17,161,000,000 bytes, far beyond the limit of 2^30.
  for (size_t i : {sof + 5, sof + 7}) {
    huge[i] = 0xFF;
    huge[i + 1] = 0xDC;
  }
  Bytes zeroWidth = good;
  // libjpeg itself rejects a zero width while reading the header, so the expected text is that of
  // a header failure, not of the size limit.
  zeroWidth[sof + 7] = zeroWidth[sof + 8] = 0;
  Bytes damagedScan = good;
  // The middle of the file lies in the compressed scan, so the header still reads well and only
  // the decoding fails.
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) damagedScan[i] = 0xFF;
  struct Case {
    const char* Name;
    Bytes Image;
    std::string Error;  // the start of the text
  };
  const std::vector<Case> cases = {
      {"empty", {}, "JPEG image is empty"},
      {"garbage", {0x00, 0x11, 0x22, 0x33}, "JPEG header: "},
      {"header only", Bytes(good.begin(), good.begin() + sof + 10), "JPEG header: "},
      {"cut in the scan", Bytes(good.begin(), good.begin() + good.size() / 2), "JPEG decoding: "},
      {"damaged scan", damagedScan, "JPEG decoding: "},
      {"huge dimensions", huge, "RGBA picture is larger than 2^30 bytes"},
      {"zero width", zeroWidth, "JPEG header: "},
  };
  JPEGDecoder dec;
  for (const Case& c : cases) {
    auto pic = dec.Decode(c.Image);
    ASSERT_FALSE(pic) << c.Name;
    // Only the start is compared, since the rest of the text comes from libjpeg-turbo.
    EXPECT_EQ(pic.error().Text().substr(0, c.Error.size()), c.Error)
        << c.Name << ": " << pic.error().Text();
  }
  // The same decoder must still take a good image after all the refusals.
  EXPECT_TRUE(dec.Decode(good));
}

}  // namespace
}  // namespace writer::ingest::decode
