/*
 * Checks the PCM to AAC conversion by its output bytes: a tone goes in, and the ADTS headers that
 * come out are walked, counted and compared. The encoder beneath is then driven directly with a
 * sink and a source that refuse, to show that their error texts come back unchanged and that Close
 * succeeds after a failed Encode. The last test maps status codes to texts without an encoder.
 */
#include "reader/internal/processor/g711_to_aac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reader/internal/processor/aac_encoder.h"
#include "reader/internal/processor/helpers_testing.h"

namespace reader::processor {
namespace {

// A 440 Hz tone of the given byte length.
std::vector<uint8_t> Tone(size_t bytes) {
  std::vector<uint8_t> pcm = test::Tone(bytes / 2);
  // Restores the odd byte lost in the halving: 2047 asks for 1023 samples and ends in one zero
  // byte.
  pcm.resize(bytes, 0);
  return pcm;
}

struct Adts {
  int Profile, RateIndex, Channels;
  size_t Length;
};

// Walks the ADTS frames (ISO/IEC 14496-3 1.A.2.2); fails the test on a broken chain.
std::vector<Adts> Frames(const std::vector<uint8_t>& aac) {
  std::vector<Adts> out;
  size_t pos = 0;
  while (pos < aac.size()) {
    EXPECT_GE(aac.size() - pos, 7u);
    // EXPECT does not stop the test, so this break keeps the header reads below inside the buffer.
    if (aac.size() - pos < 7) break;
    const uint8_t* h = &aac[pos];
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1] & 0xF6, 0xF0) << "sync and layer";
    // The length is 13 bits over three bytes and counts the header: low bits 0 of h[3], h[4] 0x20
    // and h[5] 0x1F give 256.
    Adts a{h[2] >> 6, (h[2] >> 2) & 0x0F, ((h[2] & 1) << 2) | (h[3] >> 6),
           (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5)};
    EXPECT_GT(a.Length, 7u);
    // A length of 0 would leave pos where it is and loop forever.
    if (a.Length <= 7) break;
    out.push_back(a);
    pos += a.Length;
  }
  // Also catches a last frame cut short, whose length carries pos past the end.
  EXPECT_EQ(pos, aac.size()) << "frames must end with the output";
  return out;
}

TEST(ConvertLPCMToAACTest, OneFramePerWholeChunk) {
  struct Case {
    size_t Bytes;
    size_t Frames;
  };
  // A frame takes 1024 samples of two bytes, so 5000 bytes give two frames and 904 bytes are
  // dropped.
  const std::vector<Case> cases = {
      {0, 0}, {320, 0}, {2047, 0}, {2048, 1}, {4096, 2}, {5000, 2}, {16000, 7},
  };
  for (const Case& c : cases) {
    auto aac = ConvertLPCMToAAC(Tone(c.Bytes));
    ASSERT_TRUE(aac) << c.Bytes << ": " << aac.error().Text();
    std::vector<Adts> frames = Frames(*aac);
    EXPECT_EQ(frames.size(), c.Frames) << c.Bytes << " bytes";
    for (const Adts& f : frames) {
      // The header stores the audio object type less one, and AAC LC is type 2.
      EXPECT_EQ(f.Profile, 1) << "AAC LC";
      EXPECT_EQ(f.RateIndex, 11) << "8000 Hz";
      EXPECT_EQ(f.Channels, 1);
    }
  }
}

TEST(ConvertLPCMToAACTest, EachCallIsIndependent) {
  const std::vector<uint8_t> pcm = Tone(8192);
  auto a = ConvertLPCMToAAC(pcm);
  auto b = ConvertLPCMToAAC(pcm);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
}

class FailingSink : public ByteSink {
 public:
  support::Status Append(std::span<const uint8_t>) override {
    return support::Fail("sink refused");
  }
};

class FailingSource : public ByteSource {
 public:
  support::Result<size_t> Read(std::span<uint8_t>) override {
    return support::Fail("read refused");
  }
};

TEST(AacEncoderTest, Errors) {
  VectorSink out;
  struct Case {
    const char* Name;
    int Rate, Channels;
    std::string Error;
  };
  const std::vector<Case> makeCases = {
      {"sample rate 12345", 12345, 1, "aac: unsupported sample rate"},
      {"three channels", 8000, 3, "aac: unsupported number of channels"},
  };
  for (const Case& c : makeCases) {
    auto enc = AacEncoder::Make(out, c.Rate, c.Channels, 0);
    ASSERT_FALSE(enc) << c.Name;
    EXPECT_EQ(enc.error().Text(), c.Error) << c.Name;
  }

  FailingSink refusing;
  auto enc = AacEncoder::Make(refusing, 8000, 1, 0);
  ASSERT_TRUE(enc) << enc.error().Text();
  // Exactly one whole frame, so the encoder has output to hand to the refusing sink.
  const std::vector<uint8_t> pcm = Tone(2048);
  SpanSource src(pcm);
  auto st = (*enc)->Encode(src);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sink refused");
  EXPECT_TRUE((*enc)->Close());
  EXPECT_TRUE((*enc)->Close()) << "a second Close does nothing";

  auto enc2 = AacEncoder::Make(out, 8000, 1, 0);
  ASSERT_TRUE(enc2);
  FailingSource broken;
  auto st2 = (*enc2)->Encode(broken);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(), "read refused");
}

TEST(AacEncoderTest, StatusTexts) {
  EXPECT_EQ(AacStatusError(0x80000004).Text(), "aac: invalid argument");
  EXPECT_EQ(AacStatusError(0x82210004).Text(), "aac: invalid argument");
  EXPECT_EQ(AacStatusError(0x82000002).Text(), "aac: unsupported sample rate");
  // A code with no text of its own is shown in hexadecimal.
  EXPECT_EQ(AacStatusError(0x12345678).Text(), "aac: status 0x12345678");
}

}  // namespace
}  // namespace reader::processor
