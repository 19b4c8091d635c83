/*
 * Tests two things: which payload sizes and settings the LPCM depacketizer accepts, and whether
 * CreateDepacketizer reaches the right depacketizer for a codec kind and hands it that kind's
 * settings. The factory is probed mostly from outside, through settings that must be refused and
 * payloads that must or must not decode.
 */
#include "media/rtp/depacketizer_lpcm.h"

#include <gtest/gtest.h>

#include "media/rtp/factory.h"
#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;

TEST(LPCM, PayloadMustHoldWholeSamples) {
  struct Row {
    int BitDepth, Channels;
    size_t Size;
    bool Ok;
  };
  // Size must divide by bits / 8 * channels: 16 bits with 2 channels need multiples of 4, so 8
  // passes and 6 fails. The last row pins that an empty payload is accepted.
  const Row rows[] = {
      {16, 1, 4, true}, {16, 1, 3, false}, {16, 2, 8, true},  {16, 2, 6, false},
      {24, 1, 3, true}, {24, 1, 4, false}, {24, 2, 12, true}, {8, 1, 7, true},
      {32, 1, 8, true}, {32, 1, 6, false}, {16, 1, 0, true},
  };
  for (const Row& r : rows) {
    auto d = LPCMDepacketizer::Create({.BitDepth = r.BitDepth, .ChannelCount = r.Channels});
    ASSERT_TRUE(d.has_value());
    Bytes payload(r.Size);
    // Distinct byte values make a reordered or byte-swapped copy fail the comparison below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
    auto got = (*d)->Decode(test::MakePacket(payload, 1, 0, false));
    // Names the row in later failures, since the loop runs all rows through the same assertions.
    SCOPED_TRACE(testing::Message() << r.BitDepth << " bits x " << r.Channels << ", " << r.Size);
    ASSERT_EQ(got.has_value(), r.Ok);
    if (r.Ok) {
      ASSERT_TRUE(got->HasUnit());
      EXPECT_EQ(got->Value(), Unit{payload});
    }
  }
}

TEST(LPCM, InvalidSettingsAreRefused) {
  EXPECT_FALSE(LPCMDepacketizer::Create({.BitDepth = 12, .ChannelCount = 1}).has_value());
  EXPECT_FALSE(LPCMDepacketizer::Create({.BitDepth = 0, .ChannelCount = 1}).has_value());
  EXPECT_FALSE(LPCMDepacketizer::Create({.BitDepth = 16, .ChannelCount = 0}).has_value());
}

TEST(Factory, MakesEveryKind) {
  for (CodecKind kind :
       {CodecKind::kH264, CodecKind::kH265, CodecKind::kVP8, CodecKind::kVP9, CodecKind::kAV1,
        CodecKind::kMJPEG, CodecKind::kMPEG4Audio, CodecKind::kG711, CodecKind::kLPCM}) {
    DepacketizerConfig config;
    config.Kind = kind;
    auto d = CreateDepacketizer(config);
    EXPECT_TRUE(d.has_value()) << static_cast<int>(kind);
  }
}

TEST(Factory, PassesSettingsOn) {
  // One config is reused throughout, so the bad H264, LPCM and MPEG4Audio values are still set
  // when G.711 is created below. Its success shows that only the settings of the chosen kind
  // count.
  DepacketizerConfig config;
  config.Kind = CodecKind::kH264;
  config.H264.PacketizationMode = 2;
  EXPECT_FALSE(CreateDepacketizer(config).has_value());
  config.Kind = CodecKind::kLPCM;
  config.LPCM = {.BitDepth = 20, .ChannelCount = 1};
  EXPECT_FALSE(CreateDepacketizer(config).has_value());
  config.Kind = CodecKind::kMPEG4Audio;
  config.MPEG4Audio.SizeLength = 0;
  EXPECT_FALSE(CreateDepacketizer(config).has_value());

  // G.711 is one octet per sample and channel: three octets suit one channel, not two.
  const Bytes three = {0xd5, 0x55, 0xd5};
  config.Kind = CodecKind::kG711;
  config.G711.ChannelCount = 1;
  auto mono = CreateDepacketizer(config);
  ASSERT_TRUE(mono.has_value());
  auto got = (*mono)->Decode(test::MakePacket(three, 1, 0, true));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->HasUnit());
  EXPECT_EQ(got->Value(), Unit{three});
  // Creation still succeeds with two channels; the refusal comes from Decode, because 3 % 2 is 1.
  config.G711.ChannelCount = 2;
  auto stereo = CreateDepacketizer(config);
  ASSERT_TRUE(stereo.has_value());
  EXPECT_FALSE((*stereo)->Decode(test::MakePacket(three, 1, 0, true)).has_value());
}

}  // namespace
}  // namespace rtp
