/*
 * Drives MJPEGDepacketizer with real images and with hand-written payloads. For an image,
 * encodeJpeg makes a JPEG, splitJpeg takes out its tables and scan data, packetize turns these
 * into RTP payloads, feed passes them to Decode, and the result is decoded and compared with the
 * original pixel by pixel. The step cases check fragment order and loss with a few octets of scan
 * data that need not be decodable, and the last test holds headers that have to be refused.
 */
#include "media/rtp/depacketizer_mjpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <jpeglib.h>
#include <cstdio>

#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;

constexpr int kWidth = 64, kHeight = 48;

// A gradient image, compressed by libjpeg with the standard Huffman tables.
Bytes encodeJpeg(int quality, bool subsample420, unsigned restartInterval) {
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgb[(y * kWidth + x) * 3];
      p[0] = static_cast<uint8_t>(x * 4), p[1] = static_cast<uint8_t>(y * 5),
      p[2] = static_cast<uint8_t>((x ^ y) * 8);
    }
  }
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null, libjpeg allocates the buffer and replaces it as the output grows. The pointer
  // and size are final only after jpeg_finish_compress, and the caller has to free the buffer.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Needs in_color_space set before it, and resets the tables, sampling factors and restart
  // interval, so those have to be set after it.
  jpeg_set_defaults(&c);
  // TRUE caps the table entries at 255. Otherwise a low quality such as 10 could give 16-bit
  // entries, which the 65-octet step in splitJpeg and the 8-bit precision sent by packetize do not
  // allow for.
  jpeg_set_quality(&c, quality, TRUE);
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = subsample420 ? 2 : 1;
  c.restart_interval = restartInterval;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[c.next_scanline * kWidth * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes jpeg(out, out + size);
  jpeg_destroy_compress(&c);
  free(out);
  return jpeg;
}

// The parts of a baseline JPEG file that RFC 2435 carries: tables (zigzag) and scan data.
struct JpegParts {
  Bytes Tables;
  Bytes Scan;
};

// Walks the marker segments. A segment's length counts its own two octets but not the marker's
// two, so the next one starts at i + 2 + len. The walk has to stop at SOS (0xda), because the
// entropy-coded data behind it has no length field.
JpegParts splitJpeg(const Bytes& jpeg) {
  JpegParts parts;
  size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size()) {
    uint8_t marker = jpeg[i + 1];
    size_t len = (jpeg[i + 2] << 8) | jpeg[i + 3];
    if (marker == 0xdb) {
      // A DQT segment may hold several tables, each with one octet of precision and id ahead of 64
      // entries. That octet is dropped, as RTP carries bare tables. A length of 67 is 2 + 65, so
      // the loop runs once.
      for (size_t t = i + 4; t < i + 2 + len; t += 65) {
        parts.Tables.insert(parts.Tables.end(), &jpeg[t + 1], &jpeg[t + 65]);
      }
    }
    if (marker == 0xda) {
      parts.Scan.assign(jpeg.begin() + static_cast<long>(i + 2 + len), jpeg.end() - 2);
      break;
    }
    i += 2 + len;
  }
  return parts;
}

// RGB pixels, or empty when the image does not decode.
Bytes decodeJpeg(const Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  Bytes rgb;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &cs) == 0) {
    rgb.resize(static_cast<size_t>(w * hgt * 3));
    // Pitch 0 means rows of w * 3 octets without padding. A warning counts as failure too, because
    // libjpeg can fill in pixels for damaged scan data and carry on.
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), w, 0, hgt, TJPF_RGB, 0) != 0 ||
        tjGetErrorCode(h) == TJERR_WARNING) {
      rgb.clear();
    }
  }
  tjDestroy(h);
  return rgb;
}

struct Frame {
  uint8_t Type;
  uint8_t Q;
  uint16_t RestartInterval = 0;
  bool SendTables = false;  // in-band tables in the first packet (Q >= 128)
  Bytes Tables;
  Bytes Scan;
  size_t Chunk = 400;
};

// RTP payloads of one frame: main header, restart header, quantization header on the first.
std::vector<Bytes> packetize(const Frame& f) {
  std::vector<Bytes> out;
  // The fragment offset counts scan octets alone, not headers or tables. A scan of 1000 octets
  // gives packets of 400, 400 and 200 at offsets 0, 400 and 800, the second written as 00 01 90.
  for (size_t off = 0; off < f.Scan.size(); off += f.Chunk) {
    Bytes p = {0x00,  // type-specific
               static_cast<uint8_t>(off >> 16),
               static_cast<uint8_t>(off >> 8),
               static_cast<uint8_t>(off),  // fragment offset
               f.Type,
               f.Q,
               kWidth / 8,
               kHeight / 8};
    if (f.Type >= 64) {
      p.insert(p.end(), {static_cast<uint8_t>(f.RestartInterval >> 8),
                         static_cast<uint8_t>(f.RestartInterval), 0xff, 0xff});  // F, L, count
    }
    // Without SendTables the header is still sent, with length 0, which asks the receiver to use
    // tables it already has. Two tables of 64 entries give a length of 128, sent as 00 80.
    if (off == 0 && f.Q >= 128) {
      size_t len = f.SendTables ? f.Tables.size() : 0;
      p.insert(p.end(), {0x00, 0x00,  // MBZ, precision 8 bits
                         static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
      if (f.SendTables) p.insert(p.end(), f.Tables.begin(), f.Tables.end());
    }
    size_t n = std::min(f.Chunk, f.Scan.size() - off);
    p.insert(p.end(), f.Scan.begin() + static_cast<long>(off),
             f.Scan.begin() + static_cast<long>(off + n));
    out.push_back(std::move(p));
  }
  return out;
}

// The last packet's unit; no unit there is an error.
support::Result<Unit> feed(MJPEGDepacketizer& d, const std::vector<Bytes>& payloads, uint16_t& seq,
                           uint32_t ts) {
  support::Result<Decoded> got = support::Fail("no packets");
  for (size_t i = 0; i < payloads.size(); ++i) {
    // The marker goes on the last packet alone. seq belongs to the caller and moves on, so a
    // second call continues the numbering and no loss is seen between frames.
    got = d.Decode(test::MakePacket(payloads[i], seq++, ts, i + 1 == payloads.size()));
    if (i + 1 < payloads.size()) {
      EXPECT_TRUE(test::Gave(got, NoUnit::kNeedMorePackets));
    }
  }
  if (!got) return support::Fail(got.error());
  if (!got->HasUnit()) return support::Fail(ErrorOf(got->Why()));
  return std::move(*got).Value();
}

struct RebuildCase {
  const char* Name;
  // Has to equal Q when Q is below 128, as the tables are then computed from Q. With in-band
  // tables the two are independent, as in 75 sent with Q 255.
  int Quality;  // of the encoder
  bool Subsample420;
  unsigned RestartMcus;
  uint8_t Q;  // sent; 128-255 send the tables in-band
};

class MJPEGRebuildTest : public testing::TestWithParam<RebuildCase> {};

// The rebuilt image decodes to exactly the pixels of the original, so every header the
// depacketiser adds (tables from Q or in-band, SOF0, Huffman tables, DRI) matches the encoder's.
TEST_P(MJPEGRebuildTest, DecodesLikeTheOriginal) {
  const RebuildCase& c = GetParam();
  Bytes original = encodeJpeg(c.Quality, c.Subsample420, c.RestartMcus);
  Bytes want = decodeJpeg(original);
  // decodeJpeg returns empty on failure, so without this check two images that both fail to decode
  // would compare equal.
  ASSERT_FALSE(want.empty());
  JpegParts parts = splitJpeg(original);
  Frame f{.Type = static_cast<uint8_t>((c.RestartMcus ? 64 : 0) + (c.Subsample420 ? 1 : 0)),
          .Q = c.Q,
          .RestartInterval = static_cast<uint16_t>(c.RestartMcus),
          .SendTables = c.Q >= 128,
          .Tables = parts.Tables,
          .Scan = parts.Scan};
  auto d = MJPEGDepacketizer::Create();
  ASSERT_TRUE(d.has_value());
  uint16_t seq = 100;
  auto got = feed(**d, packetize(f), seq, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(decodeJpeg((*got)[0]), want);
  if (const char* dir = std::getenv("ORV_RTP_JPEG_DIR")) {  // for a look with other decoders
    std::string path = std::string(dir) + "/" + c.Name + ".jpg";
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fwrite((*got)[0].data(), 1, (*got)[0].size(), out);
      std::fclose(out);
    }
  }
}

// At 64x48, 4:2:0 has 4 x 3 = 12 MCUs, so an interval of 2 puts 5 markers in the scan; 4:2:2 has 4
// x 6 = 24, so an interval of 3 puts in 7.
INSTANTIATE_TEST_SUITE_P(Images, MJPEGRebuildTest,
                         testing::Values(RebuildCase{"Q50Sub420", 50, true, 0, 50},
                                         RebuildCase{"Q90Sub422", 90, false, 0, 90},
                                         RebuildCase{"Q10Sub420", 10, true, 0, 10},
                                         RebuildCase{"InBandTables", 75, true, 0, 255},
                                         RebuildCase{"RestartMarkers", 75, true, 2, 75},
                                         RebuildCase{"RestartMarkers422InBand", 60, false, 3, 200}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(MJPEG, StaticInBandTablesAreKept) {
  Bytes original = encodeJpeg(80, true, 0);
  JpegParts parts = splitJpeg(original);
  Frame f{.Type = 1, .Q = 128, .SendTables = true, .Tables = parts.Tables, .Scan = parts.Scan};
  auto d = MJPEGDepacketizer::Create();
  ASSERT_TRUE(d.has_value());
  uint16_t seq = 0;
  auto first = feed(**d, packetize(f), seq, 0);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  f.SendTables = false;  // Q 128 again, tables omitted (length 0)
  auto second = feed(**d, packetize(f), seq, 3000);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, *first);
  // A dynamic Q (255) must always carry its tables.
  f.Q = 255;
  // The first packet is enough, as its quantization header already pairs Q 255 with length 0. The
  // tables kept for Q 128 must not stand in for the missing ones.
  auto third = (*d)->Decode(test::MakePacket(packetize(f)[0], seq++, 6000, false));
  ASSERT_FALSE(third.has_value()) << "a unit or a benign outcome";
}

// Main header: type-specific, offset, type 1, Q 50, 64x48.
const Bytes kFirst = {0x00, 0x00, 0x00, 0x00, 0x01, 50, 8, 6, 0xaa, 0xbb};
// kFirst brings scan octets 0 and 1, so this fragment starts at offset 2 and kThird at 3.
const Bytes kSecond = {0x00, 0x00, 0x00, 0x02, 0x01, 50, 8, 6, 0xcc};
const Bytes kThird = {0x00, 0x00, 0x00, 0x03, 0x01, 50, 8, 6, 0xdd};

// The last two cases send the same payloads. One declares a lost packet; the other declares none,
// so the offset alone gives the gap away: 3 arrives where 2 is due.
const std::vector<Case> kCases = {
    {"Fragments",
     {{.Payload = kFirst},
      {.Payload = kSecond},
      {.Payload = kThird, .Marker = true, .Outcome = Outcome::kUnit, .Unit = {}}}},
    {"MissingFirstFragment",
     {{.Payload = kSecond, .Outcome = Outcome::kNonStarting},
      {.Payload = kThird, .Marker = true, .Outcome = Outcome::kNonStarting}}},
    {"LostMiddleFragment",
     {{.Payload = kFirst},
      {.Payload = kThird, .Marker = true, .Outcome = Outcome::kError, .LostBefore = 1}}},
    {"OffsetDoesNotFollow",
     {{.Payload = kFirst}, {.Payload = kThird, .Marker = true, .Outcome = Outcome::kError}}},
};

class MJPEGTest : public testing::TestWithParam<Case> {};

TEST_P(MJPEGTest, Steps) {
  std::vector<test::Step> steps = GetParam().Steps;
  auto d = MJPEGDepacketizer::Create();
  ASSERT_TRUE(d.has_value());
  // The table leaves this unit empty because the rebuilt headers are long, so the last step is
  // taken off and checked by hand.
  if (steps.back().Outcome == Outcome::kUnit) {
    // The image ends in the three fragments' data and EOI.
    auto last = steps.back();
    steps.pop_back();
    test::RunSteps(**d, steps);
    // The number has to follow those of the steps already run, or this packet would look like one
    // after a loss. steps has lost its last entry by now, so with two left it is 65533 + 2 =
    // 65535.
    auto got = (*d)->Decode(test::MakePacket(last.Payload, 65533 + steps.size(), last.Ts, true));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_TRUE(got->HasUnit());
    const Bytes& jpeg = got->Value()[0];
    ASSERT_GE(jpeg.size(), 6u);
    EXPECT_EQ(Bytes(jpeg.begin(), jpeg.begin() + 2), (Bytes{0xff, 0xd8}));
    EXPECT_EQ(Bytes(jpeg.end() - 6, jpeg.end()), (Bytes{0xaa, 0xbb, 0xcc, 0xdd, 0xff, 0xd9}));
    return;
  }
  test::RunSteps(**d, steps);
}

INSTANTIATE_TEST_SUITE_P(Packets, MJPEGTest, testing::ValuesIn(kCases), test::CaseName);

TEST(MJPEG, MalformedHeaders) {
  // Type 0x41 is 65, type 1 with restart markers, so four octets of restart header are due and one
  // is there. Q 255 calls for a quantization header of four octets, and a table length of 3 does
  // not fill even one 64-octet table.
  const std::vector<Bytes> bad = {
      {},                                                     // empty
      {0x00, 0x00, 0x00, 0x00, 0x01, 50, 8},                  // main header truncated
      {0x00, 0x00, 0x00, 0x00, 0x02, 50, 8, 6, 0xaa},         // type 2
      {0x00, 0x00, 0x00, 0x00, 0x80, 50, 8, 6, 0xaa},         // type 128
      {0x00, 0x00, 0x00, 0x00, 0x01, 0, 8, 6, 0xaa},          // Q 0
      {0x00, 0x00, 0x00, 0x00, 0x01, 100, 8, 6, 0xaa},        // Q 100
      {0x00, 0x00, 0x00, 0x00, 0x01, 50, 0, 6, 0xaa},         // width 0
      {0x00, 0x00, 0x00, 0x00, 0x01, 50, 8, 0, 0xaa},         // height 0
      {0x00, 0x00, 0x00, 0x00, 0x41, 50, 8, 6, 0x00},         // restart header truncated
      {0x00, 0x00, 0x00, 0x00, 0x01, 255, 8, 6, 0x00, 0x00},  // quantization header truncated
      {0x00, 0x00, 0x00, 0x00, 0x01, 255, 8, 6, 0x00, 0x00, 0x00, 0x80,
       0x10},  // table length 128, 1 octet present
      {0x00, 0x00, 0x00, 0x00, 0x01, 255, 8, 6, 0x00, 0x00, 0x00, 0x00,
       0xaa},  // dynamic Q without tables
      {0x00, 0x00, 0x00, 0x00, 0x01, 255, 8, 6, 0x00, 0x00, 0x00, 0x03, 1, 2, 3,
       0xaa},  // table length 3
  };
  test::ExpectRejected([] { return MJPEGDepacketizer::Create(); }, bad);
}

}  // namespace
}  // namespace rtp
