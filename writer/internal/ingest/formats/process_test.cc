/*
 * Drives the per-packet operations with hand-made RTP packets, depacketisers from the factory and
 * a fake timer, so no client is needed. The fragment test feeds one depacketiser step by step, so
 * the order of its calls matters. The audio test shows the other contract: an unfinished AAC unit
 * is an error, not an empty success.
 */
#include "writer/internal/ingest/formats/process.h"

#include <gtest/gtest.h>

#include "media/rtp/factory.h"
#include "writer/internal/ingest/formats/formats_testing.h"

namespace writer::ingest::formats {
namespace {

using test::FakeTimer;

::rtsp::RTPPacket Packet(const std::vector<uint8_t>& payload, uint16_t seq, uint32_t ts,
                         bool marker) {
  ::rtsp::RTPPacket p;
  p.PayloadType = 96;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.Marker = marker;
  // Payload is a view of the caller's vector, which must outlive the packet's use.
  p.Payload = payload;
  return p;
}

std::unique_ptr<rtp::Depacketizer> Make(rtp::CodecKind kind) {
  rtp::DepacketizerConfig cfg;
  cfg.Kind = kind;
  auto d = rtp::CreateDepacketizer(cfg);
  EXPECT_TRUE(d) << d.error().Text();
  return std::move(*d);
}

TEST(ProcessH264Test, FragmentsGiveOneAccessUnitAndBenignConditionsNoError) {
  FakeTimer timer;
  ::rtsp::Media media;
  auto dec = Make(rtp::CodecKind::kH264);
  // FU-A (RFC 6184 5.8): indicator type 28 with NRI 3, header S/E bits and type 5 (IDR).
  std::vector<uint8_t> start = {0x7c, 0x85, 0xaa, 0xbb};
  // The second byte tells the fragments apart: 0x85 has the S bit, 0x45 the E bit and 0x05
  // neither, all with type 5.
  std::vector<uint8_t> end = {0x7c, 0x45, 0xcc};
  std::vector<uint8_t> middleOnly = {0x7c, 0x05, 0xdd};

  // Without a time the call returns before Decode, so the depacketiser never sees this start
  // fragment.
  timer.ready = false;
  auto early = ProcessH264(timer, media, *dec, Packet(start, 1, 9000, false));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "waiting for timestamp\n");
  EXPECT_TRUE(early.error().Is(ErrWaitingForTimestamp()));

  timer.ready = true;
  // Its start was held back above, so this is a non-starting fragment: benign.
  auto orphan = ProcessH264(timer, media, *dec, Packet(middleOnly, 2, 9000, false));
  ASSERT_TRUE(orphan) << orphan.error().Text();
  EXPECT_FALSE(orphan->Value.has_value());

  // The same start under a new timestamp now opens a unit, which stays incomplete: a time but no
  // value.
  auto first = ProcessH264(timer, media, *dec, Packet(start, 3, 12600, false));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Pts, 12600);
  EXPECT_FALSE(first->Value.has_value());

  auto done = ProcessH264(timer, media, *dec, Packet(end, 4, 12600, true));
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_TRUE(done->Value.has_value());
  ASSERT_EQ(done->Value->size(), 1u);
  // The NAL header is rebuilt from the two FU bytes: 0x7c & 0xe0 is 0x60, 0x85 & 0x1f is 0x05,
  // together 0x65. The fragments' data follows without their FU bytes.
  EXPECT_EQ((*done->Value)[0], (std::vector<uint8_t>{0x65, 0xaa, 0xbb, 0xcc}));
}

TEST(ProcessH264Test, RealErrorsAreWrapped) {
  FakeTimer timer;
  ::rtsp::Media media;
  auto dec = Make(rtp::CodecKind::kH264);
  // An empty payload is not one of the benign conditions, so it has to surface as an error.
  auto bad = ProcessH264(timer, media, *dec, Packet({}, 1, 0, true));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decoding RTP packet error: ")) << bad.error().Text();
}

TEST(ProcessAudioTest, SamplesAndPartialUnits) {
  FakeTimer timer;
  ::rtsp::Media media;
  auto g711 = Make(rtp::CodecKind::kG711);
  std::vector<uint8_t> samples = {1, 2, 3, 4};
  auto got = ProcessG711(timer, media, *g711, Packet(samples, 1, 160, true));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Pts, 160);
  EXPECT_EQ(*got->Value, samples);

  auto aac = Make(rtp::CodecKind::kMPEG4Audio);
  // RFC 3640: AU-headers-length 16 bits, one header of size 13 + index 3: size 8, but only 2 of
  // the 8 bytes here and no marker: the unit is fragmented.
  std::vector<uint8_t> part = {0x00, 0x10, 0x00, 0x40, 0xaa, 0xbb};
  auto partial = ProcessAAC(timer, media, *aac, Packet(part, 1, 1024, false));
  ASSERT_FALSE(partial);
  // The wrap adds a prefix but keeps the cause, so Is still finds it.
  EXPECT_TRUE(partial.error().Is(rtp::ErrNeedMorePackets())) << partial.error().Text();
  EXPECT_TRUE(partial.error().Text().starts_with("decoding RTP packet error: "));

  std::vector<uint8_t> opus;
  auto op = ProcessOPUS(timer, media, Packet(opus, 1, 960, true));
  ASSERT_TRUE(op);
  // Even an empty payload gives a present value.
  EXPECT_TRUE(op->Value->empty());
}

}  // namespace
}  // namespace writer::ingest::formats
