#include "media/rtp/depacketizer_h264.h"

#include <gtest/gtest.h>

#include "media/h264/bit_writer_testing.h"
#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;
using test::Step;

// NAL unit headers: F=0, NRI=3.
constexpr uint8_t kSps = 0x67, kPps = 0x68, kIdr = 0x65, kSei = 0x06;

// A Baseline SPS (id 0, frame_num of 4 bits, POC type 2) and its PPS (id 0, with deblocking
// control), so that slice headers can be read.
Bytes realSps() {
  h264::test::BitWriter w;
  w.Bits(66, 8).Bits(0, 8).Bits(30, 8).UE(0).UE(0).UE(2).UE(1).Flag(false).UE(19).UE(14);
  w.Flag(true).Flag(true).Flag(false).Flag(false).Trailing();
  return w.Nalu(kSps);
}

Bytes realPps() {
  h264::test::BitWriter w;
  w.UE(0).UE(0).Flag(false).Flag(false).UE(0).UE(0).UE(0).Flag(false).Bits(0, 2);
  w.SE(0).SE(0).SE(0).Flag(true).Flag(false).Flag(false).Trailing();
  return w.Nalu(kPps);
}

// A slice under those sets: its header takes 20 bits (IDR) or 19 (P), then 12 bytes of data.
Bytes slice(bool idr, uint32_t firstMb) {
  h264::test::BitWriter w;
  w.UE(firstMb).UE(idr ? 7 : 5).UE(0).Bits(0, 4);
  if (idr) {
    w.UE(0).Bits(0, 2);  // idr_pic_id; no_output_of_prior_pics, long_term_reference
  } else {
    w.Flag(false).Flag(false).Flag(false);  // no override, no list change, sliding window
  }
  w.SE(0).UE(1);  // slice_qp_delta; deblocking off
  for (int i = 0; i < 12; ++i) w.Bits(0xa5, 8);
  w.Trailing();
  return w.Nalu(idr ? kIdr : 0x41);
}

const Bytes kRealSps = realSps(), kRealPps = realPps();
const Bytes kIdrSlice = slice(true, 0), kIdrSlice2 = slice(true, 40);
const Bytes kPSlice = slice(false, 0), kPSlice2 = slice(false, 40);

// Fragment of a NAL unit (RFC 6184 section 5.8) holding its bytes [from, to).
Bytes fu(const Bytes& nalu, size_t from, size_t to) {
  bool start = from == 1, end = to >= nalu.size();
  Bytes out = {static_cast<uint8_t>((nalu[0] & 0xe0) | 28),
               static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nalu[0] & 0x1f))};
  out.insert(out.end(), nalu.begin() + static_cast<long>(from),
             nalu.begin() + static_cast<long>(std::min(to, nalu.size())));
  return out;
}

Bytes prefix(const Bytes& nalu, size_t n) {
  return Bytes(nalu.begin(), nalu.begin() + static_cast<long>(n));
}

// STAP-A of the given NAL units.
Bytes stapA(const std::vector<Bytes>& nalus) {
  Bytes out = {0x78};
  for (const auto& n : nalus) {
    out.push_back(static_cast<uint8_t>(n.size() >> 8));
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

const std::vector<Case> kCases = {
    {"SingleNalu",
     {{.Payload = {kIdr, 0x88, 0x84},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x88, 0x84}}}}},
    {"SingleNalusOfOneAccessUnit",
     {{.Payload = {kSps, 0x42}},
      {.Payload = {kPps, 0xce}},
      {.Payload = {kIdr, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, 0x42}, {kPps, 0xce}, {kIdr, 0x01}}}}},
    {"StapA",
     {{.Payload = {0x78,        // STAP-A, NRI=3
                   0x00, 0x02,  // size 2
                   kSps, 0x42,  // SPS
                   0x00, 0x01,  // size 1
                   kPps,        // PPS
                   0x00, 0x02,  // size 2
                   kIdr, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, 0x42}, {kPps}, {kIdr, 0x01}}}}},
    {"FuA",
     {{.Payload = {0x7c,  // FU indicator: NRI=3, type 28
                   0x85,  // FU header: S, type 5
                   0x01, 0x02}},
      {.Payload = {0x7c, 0x05, 0x03}},  // middle
      {.Payload = {0x7c, 0x45, 0x04},   // end
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x01, 0x02, 0x03, 0x04}}}}},
    {"StapAThenFuA",
     {{.Payload = {0x78, 0x00, 0x01, kSps, 0x00, 0x01, kPps}},
      {.Payload = {0x7c, 0x85, 0xaa}},
      {.Payload = {0x7c, 0x45, 0xbb},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps}, {kPps}, {kIdr, 0xaa, 0xbb}}}}},
    {"MissingStartFragment",
     {{.Payload = {0x7c, 0x05, 0x03}, .Outcome = Outcome::kNonStarting},
      // Only the fragment: a NAL unit that came whole is kept.
      {.Payload = {kIdr, 0x09}, .Marker = true, .Outcome = Outcome::kUnit, .Unit = {{kIdr, 0x09}}},
      {.Payload = {kIdr, 0x0a},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x0a}},
       .Ts = 6000}}},
    {"LostMiddleFragment",
     // The beginning is too short to hold a slice header (and no parameter sets are known).
     {{.Payload = {0x7c, 0x85, 0x01}},
      {.Payload = {0x7c, 0x05, 0x03}, .Outcome = Outcome::kNonStarting, .LostBefore = 1},
      {.Payload = {0x7c, 0x45, 0x04}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {kIdr, 0x0b},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x0b}},
       .Ts = 6000}}},
    {"LostPictureOfParameterSets",
     {{.Payload = {kSps, 0x42}},
      // The picture after the parameter sets was lost: they join the next one.
      {.Payload = {kIdr, 0x01}, .Ts = 6000, .LostBefore = 1},
      {.Payload = {kIdr, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, 0x42}, {kIdr, 0x01}, {kIdr, 0x02}},
       .Ts = 6000}}},
    {"LostMarkedPacket",
     {{.Payload = {kIdr, 0x01}},
      // The next picture begins after the lost end: the old one is given as it is.
      {.Payload = {0x41, 0x02},
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x01}},
       .Ts = 6000,
       .LostBefore = 1,
       .UnitTs = 3000},
      {.Payload = {0x41, 0x03},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x41, 0x02}, {0x41, 0x03}},
       .Ts = 6000}}},
    {"MarkerlessEnd",
     {{.Payload = {kIdr, 0x01}},
      // A new timestamp ends the whole unit before it; the marked one after it is held until
      // the next packet, which can give out only one unit.
      {.Payload = {kIdr, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x01}},
       .Ts = 6000,
       .UnitTs = 3000},
      {.Payload = {0x41, 0x03},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x02}},
       .Ts = 9000,
       .UnitTs = 6000},
      {.Payload = {0x41, 0x04, 0x05},
       .Outcome = Outcome::kUnit,
       .Unit = {{0x41, 0x03}},
       .Ts = 12000,
       .UnitTs = 9000},
      {.Payload = {0x41, 0x06},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x41, 0x04, 0x05}, {0x41, 0x06}},
       .Ts = 12000}}},
    {"Markerless",
     {{.Payload = {kSps, 0x42}},
      {.Payload = fu(kIdrSlice, 1, 6)},
      {.Payload = fu(kIdrSlice, 6, 100)},
      {.Payload = {0x41, 0x01},
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, 0x42}, kIdrSlice},
       .Ts = 6000,
       .UnitTs = 3000},
      {.Payload = {0x41, 0x02},
       .Outcome = Outcome::kUnit,
       .Unit = {{0x41, 0x01}},
       .Ts = 9000,
       .UnitTs = 6000}}},
    {"MarkerOnEveryNalu",
     // Parameter sets and SEI marked on their own join their picture.
     {{.Payload = {kSps, 0x42}, .Marker = true},
      {.Payload = {kPps, 0xce}, .Marker = true},
      {.Payload = {kSei, 0x05}, .Marker = true},
      {.Payload = {kIdr, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, 0x42}, {kPps, 0xce}, {kSei, 0x05}, {kIdr, 0x01}}},
      {.Payload = {kSei, 0x06}, .Marker = true, .Ts = 6000},
      {.Payload = {0x41, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSei, 0x06}, {0x41, 0x02}},
       .Ts = 6000}}},
    {"MarkerOnEverySlice",
     // The second slice shows the sender marks inside pictures: its picture was given out
     // already and it is dropped; from then on pictures end where the timestamp changes.
     {{.Payload = kIdrSlice, .Marker = true, .Outcome = Outcome::kUnit, .Unit = {kIdrSlice}},
      {.Payload = kIdrSlice2, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = kPSlice, .Marker = true, .Ts = 6000},
      {.Payload = kPSlice2, .Marker = true, .Ts = 6000},
      {.Payload = kPSlice,
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kPSlice, kPSlice2},
       .Ts = 9000,
       .UnitTs = 6000}}},
    {"LostFragmentKeepsSliceBeginning",
     // The beginning holds the slice header: a decoder conceals the rest of the picture.
     {{.Payload = stapA({kRealSps, kRealPps})},
      {.Payload = fu(kIdrSlice, 1, 8)},
      {.Payload = fu(kIdrSlice2, 8, 100),
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kRealSps, kRealPps, prefix(kIdrSlice, 8)},
       .LostBefore = 1}}},
    {"LostFragmentWithoutSliceHeader",
     // Three bytes of a header of 20 bits: too short to keep. The parameter sets wait for the
     // next picture.
     {{.Payload = stapA({kRealSps, kRealPps})},
      {.Payload = fu(kIdrSlice, 1, 3)},
      {.Payload = fu(kIdrSlice, 6, 100),
       .Marker = true,
       .Outcome = Outcome::kNonStarting,
       .LostBefore = 1},
      {.Payload = kPSlice,
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kRealSps, kRealPps, kPSlice},
       .Ts = 6000}}},
    {"LostSliceOfMultiSlicePicture",
     // The slices that came are kept around the one lost between them.
     {{.Payload = kPSlice},
      {.Payload = kPSlice2,
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kPSlice, kPSlice2},
       .LostBefore = 1}}},
    {"LostStapA",
     // The parameter sets in front of a picture were lost; the picture is kept.
     {{.Payload = kPSlice, .Marker = true, .Outcome = Outcome::kUnit, .Unit = {kPSlice}, .Ts = 0},
      {.Payload = kIdrSlice,
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kIdrSlice},
       .LostBefore = 1}}},
    {"LostFirstFragment",
     // The slice without its start is dropped, the slice before it kept.
     {{.Payload = kPSlice},
      {.Payload = fu(kPSlice2, 6, 10), .Outcome = Outcome::kNonStarting, .LostBefore = 1},
      {.Payload = fu(kPSlice2, 10, 100),
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kPSlice}}}},
    {"LostAcrossTwoPictures",
     // The end of one picture and the start of the next: nothing of the two is glued.
     {{.Payload = stapA({kRealSps, kRealPps})},
      {.Payload = fu(kIdrSlice, 1, 8)},
      {.Payload = fu(kPSlice, 6, 100),
       .Outcome = Outcome::kUnit,
       .Unit = {kRealSps, kRealPps, prefix(kIdrSlice, 8)},
       .Ts = 6000,
       .LostBefore = 2,
       .UnitTs = 3000},
      {.Payload = kPSlice2,
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kPSlice2},
       .Ts = 6000}}},
    {"ParameterSetsStampedApart",
     // Parameter sets with a timestamp of their own still belong to the next picture.
     {{.Payload = {kSps, 0x42}, .Ts = 2000},
      {.Payload = {kPps, 0xce}, .Ts = 2000},
      {.Payload = {kIdr, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, 0x42}, {kPps, 0xce}, {kIdr, 0x01}}}}},
    {"StartWithoutEndThenSingle",
     // A fragment that never ended is dropped; the NAL unit after it is kept.
     {{.Payload = {0x7c, 0x85, 0x01}},
      {.Payload = {kIdr, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x02}}}}},
    {"MarkerInsideFragment",
     {{.Payload = {0x7c, 0x85, 0x01}, .Marker = true, .Outcome = Outcome::kError},
      {.Payload = {kIdr, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x02}},
       .Ts = 6000}}},
    {"DuplicatePacketIsIgnored",
     {{.Payload = {0x7c, 0x85, 0x01}},
      {.Payload = {0x7c, 0x85, 0x01}, .LostBefore = -1},  // the same sequence number again
      {.Payload = {0x7c, 0x45, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, 0x01, 0x02}}}}},
    {"ErrorLeavesUnitInProgress",
     {{.Payload = {kSps, 0x42}},
      {.Payload = {}, .Outcome = Outcome::kError},
      {.Payload = {kIdr, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, 0x42}, {kIdr, 0x01}}}}},
};

class H264Test : public testing::TestWithParam<Case> {};

TEST_P(H264Test, Steps) {
  test::RunCase([] { return H264Depacketizer::Create({}); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packets, H264Test, testing::ValuesIn(kCases), test::CaseName);

TEST(H264, MalformedPayloads) {
  const std::vector<Bytes> bad = {
      {},                                    // empty
      {0x00, 0x01},                          // NAL type 0
      {0x7e, 0x01},                          // type 30
      {0x7f},                                // type 31
      {0x78},                                // STAP-A without NAL units
      {0x78, 0x00},                          // STAP-A, size truncated
      {0x78, 0x00, 0x05, kSps, 0x42},        // STAP-A, size 5 but 2 bytes
      {0x78, 0x00, 0x00, 0x00, 0x01, kPps},  // STAP-A, size 0
      {0x78, 0x00, 0x01, kSps, 0x00},        // STAP-A, second size truncated
      {0x79, 0x00, 0x00, 0x00, 0x01, kSps},  // STAP-B
      {0x7a, 0x00},                          // MTAP16
      {0x7b, 0x00},                          // MTAP24
      {0x7d, 0x85, 0x00},                    // FU-B
      {0x7c},                                // FU-A, no FU header
      {0x7c, 0xc5, 0x01},                    // FU-A with start and end bits
  };
  test::ExpectRejected([] { return H264Depacketizer::Create({}); }, bad);
}

TEST(H264, InterleavedModeIsRefused) {
  EXPECT_TRUE(H264Depacketizer::Create({.PacketizationMode = 0}).has_value());
  EXPECT_FALSE(H264Depacketizer::Create({.PacketizationMode = 2}).has_value());
}

TEST(H264, OversizedAccessUnitIsDropped) {
  auto d = H264Depacketizer::Create({});
  ASSERT_TRUE(d.has_value());
  Bytes start(60000, 0xab), middle(60000, 0xcd);
  start[0] = 0x7c, start[1] = 0x85;
  middle[0] = 0x7c, middle[1] = 0x05;
  uint16_t seq = 0;
  auto first = (*d)->Decode(test::MakePacket(start, seq++, 0, false));
  ASSERT_TRUE(test::Gave(first, NoUnit::kNeedMorePackets));
  bool dropped = false;
  for (size_t i = 0; i < kMaxVideoUnitSize / middle.size() + 2 && !dropped; ++i) {
    auto got = (*d)->Decode(test::MakePacket(middle, seq++, 0, false));
    ASSERT_FALSE(got.has_value() && got->HasUnit());
    dropped = !test::Gave(got, NoUnit::kNeedMorePackets);
  }
  EXPECT_TRUE(dropped);
  // What follows of the dropped unit has no start.
  auto next = (*d)->Decode(test::MakePacket(middle, seq++, 0, false));
  EXPECT_TRUE(test::Gave(next, NoUnit::kNonStartingFragment));
}

TEST(H264, TooManyNalUnitsAreDropped) {
  auto d = H264Depacketizer::Create({});
  ASSERT_TRUE(d.has_value());
  // STAP-As of 100 one-byte NAL units each.
  Bytes stap = {0x78};
  for (int i = 0; i < 100; ++i) stap.insert(stap.end(), {0x00, 0x01, kPps});
  bool dropped = false;
  for (uint16_t seq = 0; seq < kMaxUnitParts / 100 + 2 && !dropped; ++seq) {
    auto got = (*d)->Decode(test::MakePacket(stap, seq, 0, false));
    ASSERT_FALSE(got.has_value() && got->HasUnit());
    dropped = !test::Gave(got, NoUnit::kNeedMorePackets);
  }
  EXPECT_TRUE(dropped);
  auto next = (*d)->Decode(test::MakePacket(stap, 100, 0, true));
  EXPECT_FALSE(next.has_value() && next->HasUnit());
}

}  // namespace
}  // namespace rtp
