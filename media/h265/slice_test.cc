/*
 * Compares the end of each slice segment header, as SliceHeaderReader finds it, with the position
 * ffmpeg's trace_headers filter logs for the same stream. Each entry of kEncodings is encoded,
 * traced and split into access units; parameter sets go to the reader in stream order and slices
 * are matched to the traced ends one by one. rawLength turns a traced position into a length in
 * the raw unit, which still has its emulation prevention bytes. A second test covers unknown sets
 * and malformed units. Both skip when the encoder is not at hand.
 */
#include "media/h265/slice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "media/h265/h265_testing.h"
#include "media/h265/nalu.h"

namespace h265 {
namespace {

using test::Bytes;

// Encoder settings that change the slice segment header: reference structures, weighted
// prediction, several slices, entry points, filters off, temporal sub-layers, lossless coding.
const std::vector<std::pair<const char*, const char*>> kEncodings = {
    {"plain", "bframes=0"},
    {"b pyramid", "bframes=4:b-pyramid=1:keyint=8:open-gop=0"},
    {"open gop", "bframes=3:keyint=6:open-gop=1"},
    {"weighted", "weightp=1:weightb=1:bframes=3"},
    {"two slices", "slices=2"},
    {"filters off", "sao=0:deblock=false"},
    {"sub-layers", "ref=4:temporal-layers=1:bframes=3"},
    {"delimiters", "aud=1:repeat-headers=1"},
    {"lossless", "lossless=1"},
};

// The bit of alignment_bit_equal_to_one of each slice segment header, counted from the start of
// its NAL unit without emulation prevention bytes, as ffmpeg's trace_headers reads it.
std::vector<size_t> tracedHeaderEnds(const Bytes& stream) {
  test::TempFile in("trace.hevc"), out("trace.txt");
  {
    std::FILE* f = std::fopen(in.Path().c_str(), "wb");
    if (!f) return {};
    std::fwrite(stream.data(), 1, stream.size(), f);
    // Closing flushes the buffered bytes, which ffmpeg must find in the file.
    std::fclose(f);
  }
  // The filter writes its trace to the log on stderr, hence the redirection. With -c copy the
  // packets pass through it without being decoded.
  const std::string cmd = "ffmpeg -nostdin -hide_banner -i " + in.Path().string() +
                          " -c copy -bsf:v trace_headers -f null - 2>" + out.Path().string();
  if (std::system(cmd.c_str()) != 0) return {};
  auto text = test::ReadAll(out.Path());
  if (!text) return {};
  std::vector<size_t> ends;
  std::istringstream lines(std::string(text->begin(), text->end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("alignment_bit_equal_to_one") == std::string::npos) continue;
    auto bracket = line.find("] ");
    if (bracket == std::string::npos) continue;
    // The bit position is the first number after the bracketed filter name; stoul skips the spaces
    // before it and stops at the first character that is no digit.
    ends.push_back(std::stoul(line.substr(bracket + 2)));
  }
  return ends;
}

// The raw length that holds the first rbspBytes bytes of the unit's payload after emulation
// prevention removal.
size_t rawLength(const Bytes& nalu, size_t rbspBytes) {
  // got counts the header bytes too, as the traced positions do. For 26 01 00 00 03 01 and
  // rbspBytes 5 the 03 is passed over and the result is 6.
  size_t raw = 0, got = 0;
  int zeros = 0;
  while (got < rbspBytes && raw < nalu.size()) {
    const uint8_t b = nalu[raw++];
    // raw has already moved past b, so the comparison holds only for bytes behind the NAL unit
    // header.
    if (zeros >= 2 && b == 3 && raw > kNaluHeaderSize) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    ++got;
  }
  return raw;
}

TEST(SliceHeaderTest, HeaderEndsWhereFfmpegReadsThem) {
  for (const auto& [name, params] : kEncodings) {
    SCOPED_TRACE(name);
    auto stream = test::EncodeX265("slice", "320x240", 16, params);
    if (!stream) GTEST_SKIP() << "ffmpeg with libx265 is needed";
    const std::vector<size_t> ends = tracedHeaderEnds(*stream);
    SliceHeaderReader reader;
    size_t slice = 0;
    for (const auto& au : test::SplitAccessUnits(*stream)) {
      for (const Bytes& nalu : au) {
        if (!IsVcl(TypeOf(nalu))) {
          // The result is ignored, because units such as delimiters and SEI hold no set and give
          // false.
          reader.Learn(nalu);
          continue;
        }
        ASSERT_LT(slice, ends.size());
        // The alignment bit at position 45 is in byte 45 / 8 = 5, so 6 bytes are needed. The
        // increment also makes the slice numbers in the messages start at 1.
        const size_t need = rawLength(nalu, ends[slice++] / 8 + 1);
        EXPECT_TRUE(reader.HoldsSliceHeader(nalu));
        EXPECT_TRUE(reader.HoldsSliceHeader(std::span(nalu).first(need))) << "slice " << slice;
        // One byte less cuts off the alignment bit, so the header must count as incomplete.
        EXPECT_FALSE(reader.HoldsSliceHeader(std::span(nalu).first(need - 1))) << "slice " << slice;
        auto h = reader.Parse(nalu);
        ASSERT_TRUE(h) << h.error().Text();
        EXPECT_EQ(h->NalUnitType, TypeOf(nalu));
      }
    }
    // Catches traced headers that no slice was matched with.
    EXPECT_EQ(slice, ends.size());
  }
}

TEST(SliceHeaderTest, UnknownSetsAndBadUnits) {
  auto stream = test::EncodeX265("sets", "320x240", 2, "bframes=0");
  if (!stream) GTEST_SKIP() << "ffmpeg with libx265 is needed";
  const auto aus = test::SplitAccessUnits(*stream);
  ASSERT_FALSE(aus.empty());
  const Bytes* slice = nullptr;
  SliceHeaderReader reader;
  for (const Bytes& n : aus.front()) {
    // Points into aus, which outlives its use; the last slice of the access unit is kept.
    if (IsVcl(TypeOf(n))) slice = &n;
  }
  ASSERT_NE(slice, nullptr);
  EXPECT_FALSE(reader.Parse(*slice));  // no parameter sets yet
  EXPECT_FALSE(reader.HoldsSliceHeader(*slice));
  for (const Bytes& n : aus.front()) reader.Learn(n);
  EXPECT_TRUE(reader.Parse(*slice));
  // The sets are known by now, so the units themselves cause the failures. In the last one the
  // payload 0x40 gives two flags and then six zero bits, an Exp-Golomb prefix that runs off the
  // end.
  const std::vector<Bytes> bad = {{}, {0x26}, {0x40, 0x01, 0x0c}, {0x26, 0x01}, {0x26, 0x01, 0x40}};
  for (const Bytes& b : bad) {
    EXPECT_FALSE(reader.Parse(b));
    EXPECT_FALSE(reader.HoldsSliceHeader(b));
  }
}

}  // namespace
}  // namespace h265
