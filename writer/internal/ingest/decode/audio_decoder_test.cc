/*
 * Checks the G.711 expansions against known values, and runs the decoder on tones it can measure.
 * PCM forms are encoded in the test itself, one packet at a time, while AAC comes from the ffmpeg
 * command line and is cut into raw access units by SplitADTS. In both cases the units of a stream
 * go through one decoder into one vector, whose length shows lost or doubled samples and whose
 * zero crossings give the pitch. The last test covers refused stream shapes and a damaged unit.
 */
#include "writer/internal/ingest/decode/audio_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "writer/internal/ingest/decode/decode_testing.h"

namespace writer::ingest::decode {
namespace {

// The tone's frequency from its zero crossings, leaving out 200 ms at either end (priming
// and padding of the encoders).
double Frequency(const std::vector<int16_t>& s) {
  const size_t margin = kRecordedRate / 5;
  // A vector this short leaves no pair to compare, and would make the divisor below zero or wrap
  // it around.
  if (s.size() <= 2 * margin + 1) return 0;
  int crossings = 0;
  for (size_t i = margin + 1; i < s.size() - margin; ++i) {
    crossings += (s[i - 1] < 0) != (s[i] < 0);
  }
  // Two crossings make one period. 8000 samples leave 4799 compared pairs, and about 528 crossings
  // over them give 264 * 8000 / 4799, close to 440.
  return crossings / 2.0 * kRecordedRate / static_cast<double>(s.size() - 2 * margin - 1);
}

TEST(AudioDecoderTest, G711Tables) {
  // ITU-T G.711 tables 2a and 2b at their ends and around zero.
  struct Case {
    uint8_t Code;
    // Mu and A are what the same byte means in the two laws. Mu-law has two codes for zero, 0x7F
    // and 0xFF, while A-law comes no nearer than 8 and -8.
    int16_t Mu, A;
  } cases[] = {
      {0x00, -32124, -5504}, {0x7F, 0, -848},  {0x80, 32124, 5504}, {0xFF, 0, 848},
      {0xD5, 716, 8},        {0x55, -716, -8}, {0xAA, 5372, 32256}, {0x2A, -5372, -32256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MuLawToLinear(c.Code), c.Mu) << int{c.Code};
    EXPECT_EQ(ALawToLinear(c.Code), c.A) << int{c.Code};
  }
}

// A 440 Hz tone of one second in every input form comes out as 8000 samples at 440 Hz.
TEST(AudioDecoderTest, PCMFormsToEightKilohertzMono) {
  struct Case {
    const char* Name;
    AudioStreamInfo Info;
  } cases[] = {
      {"PCMU", {AudioCodec::kPCMU, 8000, 1, {}}},
      {"PCMA", {AudioCodec::kPCMA, 8000, 1, {}}},
      {"L16 16 kHz stereo", {AudioCodec::kL16, 16000, 2, {}}},
      {"L16 44.1 kHz mono", {AudioCodec::kL16, 44100, 1, {}}},
      {"L8 8 kHz", {AudioCodec::kL8, 8000, 1, {}}},
      {"L24 48 kHz", {AudioCodec::kL24, 48000, 1, {}}},
  };
  for (const auto& c : cases) {
    auto dec = AudioDecoder::Make(c.Info);
    ASSERT_TRUE(dec) << c.Name << ": " << dec.error().Text();
    std::vector<int16_t> out;
    const int rate = c.Info.SampleRate, ch = c.Info.Channels;
    // 50 packets of 20 ms.
    for (int p = 0; p < 50; ++p) {
      std::vector<uint8_t> unit;
      // i counts from the start of the stream, so the sine runs on without a jump between packets.
      // At 44.1 kHz a packet is 882 samples.
      for (int i = p * rate / 50; i < (p + 1) * rate / 50; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * 440 * i / rate);
        const auto s16 = static_cast<int16_t>(std::lround(v * 32767));
        for (int k = 0; k < ch; ++k) {
          switch (c.Info.Codec) {
            case AudioCodec::kPCMU:  // the code nearest to s16
            case AudioCodec::kPCMA: {
              int best = 0;
              // Encodes by trying all 256 codes against the decoder's own expansion, so no encoder
              // table is needed. A tie keeps the lower code.
              for (int code = 1; code < 256; ++code) {
                auto lin = [&](int x) {
                  return c.Info.Codec == AudioCodec::kPCMU ? MuLawToLinear(static_cast<uint8_t>(x))
                                                           : ALawToLinear(static_cast<uint8_t>(x));
                };
                if (std::abs(lin(code) - s16) < std::abs(lin(best) - s16)) best = code;
              }
              unit.push_back(static_cast<uint8_t>(best));
              break;
            }
            case AudioCodec::kL8:
              // The inverse of the decoder's step: -16384 becomes 64, which decodes to -16384
              // again.
              unit.push_back(static_cast<uint8_t>((s16 >> 8) + 128));
              break;
            case AudioCodec::kL16:
              unit.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s16) >> 8));
              unit.push_back(static_cast<uint8_t>(s16 & 0xFF));
              break;
            case AudioCodec::kL24:
              unit.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s16) >> 8));
              unit.push_back(static_cast<uint8_t>(s16 & 0xFF));
              unit.push_back(0);
              break;
            case AudioCodec::kAAC:
            case AudioCodec::kOpus:
              break;
          }
        }
      }
      ASSERT_TRUE((*dec)->Decode(unit, out)) << c.Name;
    }
    // The resampler may hold back a few milliseconds.
    EXPECT_NEAR(static_cast<double>(out.size()), 8000, 80) << c.Name;
    EXPECT_NEAR(Frequency(out), 440, 5) << c.Name;
  }
}

// ADTS frames (ISO/IEC 14496-3 1.A.2) as raw access units and their AudioSpecificConfig.
struct RawAAC {
  std::vector<std::vector<uint8_t>> Units;
  std::vector<uint8_t> Config;
};
RawAAC SplitADTS(const std::vector<uint8_t>& s) {
  RawAAC out;
  for (size_t pos = 0; pos + 7 <= s.size();) {
    const uint8_t* h = &s[pos];
    // The 13-bit frame length spans three bytes and includes the header: low bits 0, then 0x20 and
    // 0x1F, give 256.
    const size_t len = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    // When the low bit is clear, a two-byte CRC follows the seven header bytes.
    const size_t header = (h[1] & 1) ? 7 : 9;
    // Stops at a cut last frame, and at a length with no payload, which could keep pos from moving
    // forward.
    if (len <= header || pos + len > s.size()) break;
    if (out.Config.empty()) {
      const int object = (h[2] >> 6) + 1, rate = (h[2] >> 2) & 0x0F;
      const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
      // Packs 5 bits of object type, 4 of rate index and 4 of channel setup. Object 2, rate index
      // 8 and 2 channels give 0x14, 0x10.
      out.Config = {static_cast<uint8_t>((object << 3) | (rate >> 1)),
                    static_cast<uint8_t>(((rate & 1) << 7) | (channels << 3))};
    }
    out.Units.emplace_back(s.begin() + static_cast<ptrdiff_t>(pos + header),
                           s.begin() + static_cast<ptrdiff_t>(pos + len));
    pos += len;
  }
  return out;
}

TEST(AudioDecoderTest, AACToEightKilohertzMono) {
  auto dir = std::filesystem::temp_directory_path() / ("orv_aac_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "tone.aac";
  ASSERT_TRUE(
      test::RunFFmpeg("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 "
                      "-ac 2 -c:a aac -f adts '" +
                      file.string() + "'"));
  auto bytes = test::ReadFile(file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(bytes);
  RawAAC aac = SplitADTS(*bytes);
  ASSERT_GT(aac.Units.size(), 20u);
  auto dec = AudioDecoder::Make({AudioCodec::kAAC, 16000, 2, aac.Config});
  ASSERT_TRUE(dec) << dec.error().Text();
  std::vector<int16_t> out;
  for (const auto& u : aac.Units) ASSERT_TRUE((*dec)->Decode(u, out));
  // Every access unit is 1024 samples at 16 kHz: 512 at 8 kHz.
  EXPECT_NEAR(static_cast<double>(out.size()), 512.0 * static_cast<double>(aac.Units.size()), 80);
  EXPECT_NEAR(Frequency(out), 440, 5);
}

TEST(AudioDecoderTest, RefusesWhatItCannotTake) {
  EXPECT_FALSE(AudioDecoder::Make({AudioCodec::kPCMU, 0, 1, {}}));
  EXPECT_FALSE(AudioDecoder::Make({AudioCodec::kL16, 8000, 0, {}}));
  // A damaged AAC unit is dropped like a lost packet.
  auto dec = AudioDecoder::Make({AudioCodec::kAAC, 16000, 1, {0x14, 0x08}});
  ASSERT_TRUE(dec);
  std::vector<int16_t> out;
  const std::vector<uint8_t> junk(50, 0xAB);
  // Success is all that is asked; whether the decoder made samples from the junk is left open.
  EXPECT_TRUE((*dec)->Decode(junk, out));
}

}  // namespace
}  // namespace writer::ingest::decode
