#include "writer/internal/ingest/decode/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "writer/internal/ingest/decode/decode_testing.h"

namespace decode {
namespace {

using test::Bytes;

struct Images {
  Bytes colour;  // 640x480, 4:2:0
  Bytes grey;    // 320x240, one component
};

class JPEGDecoderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::TempDir dir;
    auto make = [&](const std::string& size, const std::string& pixFmt) -> Bytes {
      const auto out = dir.Path() / (size + pixFmt + ".jpg");
      auto st = test::RunFFmpeg("-f lavfi -i testsrc2=size=" + size + " -frames:v 1 -pix_fmt " +
                                   pixFmt + " -c:v mjpeg -f image2 " + out.string());
      if (!st) return {};
      auto bytes = test::ReadFile(out);
      return bytes ? *bytes : Bytes{};
    };
    images_ =
        std::make_unique<Images>(Images{make("640x480", "yuvj420p"), make("320x240", "gray")});
  }
  static void TearDownTestSuite() { images_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(images_->colour.empty());
    ASSERT_FALSE(images_->grey.empty());
  }

  static std::unique_ptr<Images> images_;
};

std::unique_ptr<Images> JPEGDecoderTest::images_;

// Start of frame, baseline (ITU-T T.81 B.2.2): marker, length, precision, height, width.
size_t sofOffset(const Bytes& jpeg) {
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return i;
  }
  return 0;
}

TEST_F(JPEGDecoderTest, Pictures) {
  struct Case {
    const char* name;
    const Bytes& image;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"colour", images_->colour, 640, 480},
      {"grey", images_->grey, 320, 240},
  };
  JPEGDecoder dec;
  for (const Case& c : cases) {
    auto pic = dec.Decode(c.image);
    ASSERT_TRUE(pic) << c.name << ": " << pic.error().Text();
    EXPECT_EQ(pic->Pix.size(), size_t(c.width) * c.height * 4) << c.name;
    EXPECT_EQ(pic->Stride, c.width * 4) << c.name;
    EXPECT_EQ(pic->Rect.Max.X, c.width) << c.name;
    EXPECT_EQ(pic->Rect.Max.Y, c.height) << c.name;
    EXPECT_EQ(pic->Pix[3], 0xFF) << c.name;
  }
}

TEST_F(JPEGDecoderTest, SameSizeReusesThePixels) {
  JPEGDecoder dec;
  auto a = dec.Decode(images_->colour);
  ASSERT_TRUE(a);
  const uint8_t* pixels = a->Pix.data();
  auto b = dec.Decode(images_->colour);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Pix.data(), pixels);
}

TEST_F(JPEGDecoderTest, CorruptImagesAreRefused) {
  const Bytes& good = images_->colour;
  const size_t sof = sofOffset(good);
  ASSERT_NE(sof, 0u);
  Bytes huge = good;  // claims 65500 x 65500, the most libjpeg reads
  for (size_t i : {sof + 5, sof + 7}) {
    huge[i] = 0xFF;
    huge[i + 1] = 0xDC;
  }
  Bytes zeroWidth = good;
  zeroWidth[sof + 7] = zeroWidth[sof + 8] = 0;
  Bytes damagedScan = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) damagedScan[i] = 0xFF;
  struct Case {
    const char* name;
    Bytes image;
    std::string error;  // the start of the text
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
    auto pic = dec.Decode(c.image);
    ASSERT_FALSE(pic) << c.name;
    EXPECT_EQ(pic.error().Text().substr(0, c.error.size()), c.error)
        << c.name << ": " << pic.error().Text();
  }
  EXPECT_TRUE(dec.Decode(good));
}

}  // namespace
}  // namespace decode
