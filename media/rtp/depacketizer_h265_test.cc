#include "media/rtp/depacketizer_h265.h"

#include <gtest/gtest.h>

#include "media/h265/h265_testing.h"
#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;

// Two-octet NAL unit headers (type << 1, then LayerId 0 and TID 1).
constexpr uint8_t kVps = 0x40, kSps = 0x42, kPps = 0x44, kIdr = 0x26, kTrail = 0x02, kSei = 0x4e,
                  kTid = 0x01;
// Payload headers of aggregation packets and fragmentation units (RFC 7798 4.4.2, 4.4.3).
constexpr uint8_t kAp = 0x60, kFu = 0x62;

// Real parameter sets (VPS and SPS bytes aside) and slices whose headers can be read: an IDR
// header fits in the first byte after the NAL unit header, a P slice's takes three.
const Bytes kRealSps = h265::test::BuildSps({}), kRealPps = h265::test::BuildPps();
const Bytes kRealVps = {kVps, kTid, 0x0c, 0x01};
const Bytes kIdrSlice = h265::test::BuildSlice(true, true),
            kIdrSlice2 = h265::test::BuildSlice(true, false);
const Bytes kPSlice = h265::test::BuildSlice(false, true),
            kPSlice2 = h265::test::BuildSlice(false, false);

// Fragment of a NAL unit holding its bytes [from, to), from 2 on (after the NAL unit header),
// with a DONL in the first fragment when don is given.
Bytes fu(const Bytes& nalu, size_t from, size_t to, std::optional<uint16_t> don = std::nullopt) {
  const bool start = from == 2, end = to >= nalu.size();
  const uint8_t type = (nalu[0] >> 1) & 0x3f;
  Bytes out = {static_cast<uint8_t>((nalu[0] & 0x81) | (49 << 1)), nalu[1],
               static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
  if (start && don) out.insert(out.end(), {static_cast<uint8_t>(*don >> 8), uint8_t(*don)});
  out.insert(out.end(), nalu.begin() + static_cast<long>(from),
             nalu.begin() + static_cast<long>(std::min(to, nalu.size())));
  return out;
}

Bytes prefix(const Bytes& nalu, size_t n) {
  return Bytes(nalu.begin(), nalu.begin() + static_cast<long>(n));
}

// Aggregation packet of the given NAL units.
Bytes ap(const std::vector<Bytes>& nalus) {
  Bytes out = {kAp, kTid};
  for (const auto& n : nalus) {
    out.push_back(static_cast<uint8_t>(n.size() >> 8));
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

const std::vector<Case> kCases = {
    {"SingleNalu",
     {{.Payload = {kIdr, kTid, 0xaf},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0xaf}}}}},
    {"SingleNalusOfOneAccessUnit",
     {{.Payload = {kVps, kTid, 0x0c}},
      {.Payload = {kSps, kTid, 0x01}},
      {.Payload = {kIdr, kTid, 0xaf},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, {kSps, kTid, 0x01}, {kIdr, kTid, 0xaf}}}}},
    {"AggregationPacket",
     {{.Payload = {kAp, kTid,         // payload header: type 48
                   0x00, 0x03,        // size 3
                   kVps, kTid, 0x0c,  // VPS
                   0x00, 0x02,        // size 2
                   kSps, kTid,        // SPS
                   0x00, 0x03,        // size 3
                   kIdr, kTid, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, {kSps, kTid}, {kIdr, kTid, 0x01}}}}},
    {"FragmentationUnit",
     {{.Payload = {kFu, kTid,  // payload header: type 49
                   0x93,       // FU header: S, type 19
                   0x01}},
      {.Payload = {kFu, kTid, 0x13, 0x02}},  // middle
      {.Payload = {kFu, kTid, 0x53, 0x03},   // end
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x01, 0x02, 0x03}}}}},
    {"AggregationThenFragments",
     {{.Payload = ap({{kVps, kTid}, {kSps, kTid}})},
      {.Payload = {kFu, kTid, 0x93, 0xaa}},
      {.Payload = {kFu, kTid, 0x53, 0xbb},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid}, {kSps, kTid}, {kIdr, kTid, 0xaa, 0xbb}}}}},
    {"MissingStartFragment",
     {{.Payload = {kFu, kTid, 0x13, 0x02}, .Outcome = Outcome::kNonStarting},
      // Only the fragment: a NAL unit that came whole is kept.
      {.Payload = {kIdr, kTid, 0x09},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x09}}},
      {.Payload = {kIdr, kTid, 0x0a},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x0a}},
       .Ts = 6000}}},
    {"LostMiddleFragment",
     // The beginning is too short to hold a slice header (and no parameter sets are known).
     {{.Payload = {kFu, kTid, 0x93, 0x01}},
      {.Payload = {kFu, kTid, 0x13, 0x03}, .Outcome = Outcome::kNonStarting, .LostBefore = 1},
      {.Payload = {kFu, kTid, 0x53, 0x04}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {kIdr, kTid, 0x05},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x05}},
       .Ts = 6000}}},
    {"LostPictureOfParameterSets",
     {{.Payload = {kSps, kTid, 0x42}},
      // The picture after the parameter sets was lost: they join the next one.
      {.Payload = {kIdr, kTid, 0x01}, .Ts = 6000, .LostBefore = 1},
      {.Payload = {kIdr, kTid, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kSps, kTid, 0x42}, {kIdr, kTid, 0x01}, {kIdr, kTid, 0x02}},
       .Ts = 6000}}},
    {"LostMarkedPacket",
     {{.Payload = {kIdr, kTid, 0x01}},
      // The next picture begins after the lost end: the old one is given as it is.
      {.Payload = {kTrail, kTid, 0x02},
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x01}},
       .Ts = 6000,
       .LostBefore = 1,
       .UnitTs = 3000},
      {.Payload = {kTrail, kTid, 0x03},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kTrail, kTid, 0x02}, {kTrail, kTid, 0x03}},
       .Ts = 6000}}},
    {"Markerless",
     {{.Payload = {kVps, kTid, 0x0c}},
      {.Payload = fu(kIdrSlice, 2, 6)},
      {.Payload = fu(kIdrSlice, 6, 100)},
      {.Payload = {kTrail, kTid, 0x01},
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, kIdrSlice},
       .Ts = 6000,
       .UnitTs = 3000},
      {.Payload = {kTrail, kTid, 0x02},
       .Outcome = Outcome::kUnit,
       .Unit = {{kTrail, kTid, 0x01}},
       .Ts = 9000,
       .UnitTs = 6000}}},
    {"MarkerlessEnd",
     {{.Payload = {kIdr, kTid, 0x01}},
      // A new timestamp ends the whole unit before it; the marked one after it is held until
      // the next packet, which can give out only one unit.
      {.Payload = {kIdr, kTid, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x01}},
       .Ts = 6000,
       .UnitTs = 3000},
      {.Payload = {kTrail, kTid, 0x03},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x02}},
       .Ts = 9000,
       .UnitTs = 6000}}},
    {"MarkerOnEveryNalu",
     // Parameter sets and SEI marked on their own join their picture.
     {{.Payload = {kVps, kTid, 0x0c}, .Marker = true},
      {.Payload = {kSps, kTid, 0x01}, .Marker = true},
      {.Payload = {kSei, kTid, 0x05}, .Marker = true},
      {.Payload = {kIdr, kTid, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, {kSps, kTid, 0x01}, {kSei, kTid, 0x05}, {kIdr, kTid, 0x01}}}}},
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
     // The beginning holds the slice segment header: a decoder conceals the rest of it.
     {{.Payload = ap({kRealVps, kRealSps, kRealPps})},
      {.Payload = fu(kIdrSlice, 2, 5)},
      {.Payload = fu(kIdrSlice2, 8, 100),
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kRealVps, kRealSps, kRealPps, prefix(kIdrSlice, 5)},
       .LostBefore = 1}}},
    {"LostFragmentWithoutSliceHeader",
     // Two bytes of a header of three: too short to keep. The parameter sets wait for the next
     // picture.
     {{.Payload = ap({kRealVps, kRealSps, kRealPps})},
      {.Payload = fu(kPSlice, 2, 4)},
      {.Payload = fu(kPSlice, 6, 100),
       .Marker = true,
       .Outcome = Outcome::kNonStarting,
       .LostBefore = 1},
      {.Payload = kPSlice,
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kRealVps, kRealSps, kRealPps, kPSlice},
       .Ts = 6000}}},
    {"SliceHeaderFromTheSessionDescription",
     // Sets given beforehand tell where the header ends, and the cut slice is kept.
     {{.Payload = fu(kPSlice, 2, 5)},
      {.Payload = fu(kPSlice, 8, 100),
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {prefix(kPSlice, 5)},
       .LostBefore = 1}}},
    {"LostSliceOfMultiSlicePicture",
     // The slices that came are kept around the one lost between them.
     {{.Payload = kPSlice},
      {.Payload = kPSlice2,
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kPSlice, kPSlice2},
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
     {{.Payload = ap({kRealVps, kRealSps, kRealPps})},
      {.Payload = fu(kIdrSlice, 2, 8)},
      {.Payload = fu(kPSlice, 6, 100),
       .Outcome = Outcome::kUnit,
       .Unit = {kRealVps, kRealSps, kRealPps, prefix(kIdrSlice, 8)},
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
     {{.Payload = {kVps, kTid, 0x0c}, .Ts = 2000},
      {.Payload = {kPps, kTid, 0xce}, .Ts = 2000},
      {.Payload = {kIdr, kTid, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, {kPps, kTid, 0xce}, {kIdr, kTid, 0x01}}}}},
    {"StartWithoutEndThenSingle",
     // A fragment that never ended is dropped; the NAL unit after it is kept.
     {{.Payload = {kFu, kTid, 0x93, 0x01}},
      {.Payload = {kIdr, kTid, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x02}}}}},
    {"MarkerInsideFragment",
     {{.Payload = {kFu, kTid, 0x93, 0x01}, .Marker = true, .Outcome = Outcome::kError},
      {.Payload = {kIdr, kTid, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x02}},
       .Ts = 6000}}},
    {"DuplicatePacketIsIgnored",
     {{.Payload = {kFu, kTid, 0x93, 0x01}},
      {.Payload = {kFu, kTid, 0x93, 0x01}, .LostBefore = -1},  // the same sequence number again
      {.Payload = {kFu, kTid, 0x53, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0x01, 0x02}}}}},
    {"ErrorLeavesUnitInProgress",
     {{.Payload = {kVps, kTid, 0x0c}},
      {.Payload = {}, .Outcome = Outcome::kError},
      {.Payload = {kIdr, kTid, 0x01},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kVps, kTid, 0x0c}, {kIdr, kTid, 0x01}}}}},
};

class H265Test : public testing::TestWithParam<Case> {};

TEST_P(H265Test, Steps) {
  const bool sprop = GetParam().Name == "SliceHeaderFromTheSessionDescription";
  test::RunCase(
      [&] {
        H265Config c;
        if (sprop) c.ParameterSets = {kRealVps, kRealSps, kRealPps};
        return H265Depacketizer::Create(c);
      },
      GetParam());
}

// Turns each table entry into a test of its own, so that a failure points to one case.
INSTANTIATE_TEST_SUITE_P(Packets, H265Test, testing::ValuesIn(kCases), test::CaseName);

// With sprop-max-don-diff above 0 every packet carries decoding order numbers (RFC 7798 4.4).
const std::vector<Case> kDonCases = {
    {"SingleNaluDonl",
     {{.Payload = {kIdr, kTid, 0x00, 0x07, 0xaf},  // DONL 7
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{kIdr, kTid, 0xaf}}}}},
    {"AggregationInDecodingOrder",
     // The SPS is sent after the slice but numbered before it: DONL 0xfffe, then DOND 1 and 0
     // wrap to 0x0000 and 0xffff.
     {{.Payload = {kAp,  kTid, 0xff,   0xfe,  // DONL
                   0x00, 0x03, kVps,   kTid, 0x0c,
                   0x01,  // DOND: 0x0000
                   0x00, 0x03, kIdr,   kTid, 0x01,
                   0x00,  // DOND: 0x0001
                   0x00, 0x03, kTrail, kTid, 0x02},
       .Ts = 3000},
      {.Payload = {kSps, kTid, 0xff, 0xff, 0x42},  // DONL 0xffff
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit =
           {{kVps, kTid, 0x0c}, {kSps, kTid, 0x42}, {kIdr, kTid, 0x01}, {kTrail, kTid, 0x02}}}}},
    {"FragmentsWithDonl",
     {{.Payload = fu(kIdrSlice, 2, 6, 0x0102)},
      {.Payload = fu(kIdrSlice, 6, 100),
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {kIdrSlice}}}},
    {"TruncatedDonl",
     {{.Payload = {kIdr, kTid, 0x00}, .Marker = true, .Outcome = Outcome::kError},
      {.Payload = {kAp, kTid, 0x00, 0x01, 0x00, 0x03, kVps, kTid, 0x0c, 0x00, 0x00},
       .Marker = true,
       .Outcome = Outcome::kError,
       .Ts = 6000},
      {.Payload = {kFu, kTid, 0x93, 0x00},
       .Marker = true,
       .Outcome = Outcome::kError,
       .Ts = 9000}}},
};

class H265DonTest : public testing::TestWithParam<Case> {};

TEST_P(H265DonTest, Steps) {
  test::RunCase([] { return H265Depacketizer::Create({.MaxDONDiff = 2}); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packets, H265DonTest, testing::ValuesIn(kDonCases), test::CaseName);

TEST(H265, MalformedPayloads) {
  const std::vector<Bytes> bad = {
      {},                                               // empty
      {kIdr},                                           // half a payload header
      {kAp, kTid},                                      // aggregation without NAL units
      {kAp, kTid, 0x00},                                // size truncated
      {kAp, kTid, 0x00, 0x05, kVps, kTid},              // size 5 but 2 bytes
      {kAp, kTid, 0x00, 0x00, 0x00, 0x02, kVps, kTid},  // size 0
      {kFu, kTid},                                      // no FU header
      {kFu, kTid, 0xd3, 0x01},                          // start and end bits
      {kFu, kTid, 0xb1, 0x01},                          // fragment of an aggregation packet
      {0x64, kTid, 0x00},                               // PACI
      {0x66, kTid, 0x00},                               // type 51
  };
  test::ExpectRejected([] { return H265Depacketizer::Create({}); }, bad);
  EXPECT_FALSE(H265Depacketizer::Create({.MaxDONDiff = -1}).has_value());
}

TEST(H265, OversizedAccessUnitIsDropped) {
  auto d = H265Depacketizer::Create({});
  ASSERT_TRUE(d.has_value());
  Bytes start(60000, 0xab), middle(60000, 0xcd);
  start[0] = kFu, start[1] = kTid, start[2] = 0x93;
  middle[0] = kFu, middle[1] = kTid, middle[2] = 0x13;
  uint16_t seq = 0;
  ASSERT_TRUE(
      test::Gave((*d)->Decode(test::MakePacket(start, seq++, 0, false)), NoUnit::kNeedMorePackets));
  bool dropped = false;
  for (size_t i = 0; i < kMaxVideoUnitSize / middle.size() + 2 && !dropped; ++i) {
    auto got = (*d)->Decode(test::MakePacket(middle, seq++, 0, false));
    ASSERT_FALSE(got.has_value() && got->HasUnit());
    dropped = !test::Gave(got, NoUnit::kNeedMorePackets);
  }
  EXPECT_TRUE(dropped);
  // What follows of the dropped unit has no start.
  EXPECT_TRUE(test::Gave((*d)->Decode(test::MakePacket(middle, seq++, 0, false)),
                         NoUnit::kNonStartingFragment));
}

}  // namespace
}  // namespace rtp
