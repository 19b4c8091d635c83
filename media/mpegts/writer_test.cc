/*
 * Feeds small access units to a Writer, collects the transport packets in memory and checks them,
 * mostly by parsing them back into tables, PES packets and PCRs. The writer carries state from
 * call to call, such as the PCR PID, the table version and the cadence counts, so the order of the
 * writes in a case decides what is expected, and a case that needs a first unit starts with a new
 * writer and sink. Two helpers turn byte vectors into the spans the writer takes. The last cases
 * compare exact bytes with a stored file and check that refused calls give their reason and leave
 * the sink empty.
 */
#include "media/mpegts/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/mpegts/crc32.h"
#include "media/mpegts/inspect_testing.h"
#include "media/mpegts/memory_sink_testing.h"
#include "support/testing/golden.h"

namespace mpegts {
namespace {

using Bytes = std::vector<uint8_t>;

using test::MemorySink;

// The order matters twice: kVideo and kAudio index this list, and the PMT lists the streams in the
// same order. Lazy stays false, so both streams are announced in the first PMT even if only one is
// ever written.
const std::vector<Track> kTracks = {
    {0x100, CodecKind::kH264, {}},
    {0x101, CodecKind::kMpeg4Audio, {2, 8000, 1}},
};
// Positions in kTracks, passed as the track argument; they are not PIDs.
constexpr size_t kVideo = 0;
constexpr size_t kAudio = 1;
// Every PTS and DTS is written this much later than given; the PCR is the time given.
constexpr int64_t kLead = 9000;

// The low five bits of the first byte are the NAL unit type: 0x65 gives 5 (IDR), 0x41 gives 1 and
// 0x67 gives 7. The writer derives random access from type 5, so the tests never pass that flag.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kNonIdr = {0x41, 0x9A, 0x02};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};

// The spans only view the caller's vectors. That is enough, because the writer copies the payload
// into transport packets before it returns.
support::Status WriteVideo(Writer& w, const std::vector<Bytes>& au, int64_t pts, int64_t dts) {
  std::vector<std::span<const uint8_t>> spans(au.begin(), au.end());
  return w.WriteH264(kVideo, pts, dts, spans);
}

support::Status WriteAudio(Writer& w, const std::vector<Bytes>& aus, int64_t pts) {
  std::vector<std::span<const uint8_t>> spans(aus.begin(), aus.end());
  return w.WriteMpeg4Audio(kAudio, pts, spans);
}

TEST(Crc32Test, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0x0376E6E7u);
  // No input leaves the register at its starting value of all ones, which also shows that there is
  // no final inversion.
  EXPECT_EQ(Crc32({}), 0xFFFFFFFFu);
}

TEST(WriterTest, NothingBeforeTheFirstUnit) {
  MemorySink sink;
  // The constructor only stores the tracks. Tables wait for the first unit, since the PMT has to
  // name the PCR PID and that is the PID of the first track written.
  Writer w(sink, kTracks);
  EXPECT_EQ(sink.Writes, 0);
  EXPECT_TRUE(sink.Data.empty());
}

// One unit written: the tables, then the PES packet, everything in place.
TEST(WriterTest, FirstVideoUnitLayout) {
  MemorySink sink;
  Writer w(sink, kTracks);
  ASSERT_TRUE(WriteVideo(w, {kSps, kIdr}, 183000, 180000));
  EXPECT_EQ(sink.Writes, 1);
  inspect::Parsed ts = inspect::Parse(sink.Data);
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  // PAT, PMT and one packet for the PES: 19 header bytes and 23 payload bytes make 42, and the
  // adaptation field takes the other 142 of the 184 bytes after the packet header, 8 for its
  // length, flags and PCR and 134 for stuffing.
  ASSERT_EQ(ts.Packets, 3u);
  EXPECT_EQ(ts.PatPackets, std::vector<size_t>{0});
  EXPECT_EQ(ts.PmtPackets, std::vector<size_t>{1});
  EXPECT_EQ(ts.ProgramNumber, 1);
  EXPECT_EQ(ts.PmtPid, 0x1000);
  EXPECT_EQ(ts.PcrPid, 0x100);
  ASSERT_EQ(ts.Streams.size(), 2u);
  EXPECT_EQ(ts.Streams[0].Type, 0x1B);
  EXPECT_EQ(ts.Streams[0].PID, 0x100);
  EXPECT_EQ(ts.Streams[0].EsInfoLength, 0u);
  EXPECT_EQ(ts.Streams[1].Type, 0x0F);
  EXPECT_EQ(ts.Streams[1].PID, 0x101);
  EXPECT_EQ(ts.Streams[1].EsInfoLength, 0u);
  ASSERT_EQ(ts.Pes.size(), 1u);
  const inspect::PesPacket& pes = ts.Pes[0];
  EXPECT_EQ(pes.StreamId, 0xE0);
  EXPECT_EQ(pes.DeclaredLength, 0);
  EXPECT_EQ(pes.Pts, 183000 + kLead);
  EXPECT_EQ(pes.Dts, 180000 + kLead);
  EXPECT_TRUE(pes.RandomAccess);
  // The PCR is the DTS as given, without the lead, so it runs 9000 ticks behind the DTS written
  // above.
  EXPECT_EQ(pes.Pcr, 180000);
  const Bytes want = {0,    0,    0, 1, 0x09, 0xF0, 0,    0,    0,    1,    0x67, 0x42,
                      0xC0, 0x1E, 0, 0, 0,    1,    0x65, 0x88, 0x84, 0x00, 0x21};
  EXPECT_EQ(pes.Payload, want);
  // The PES packet's transport packet: header with adaptation field and PCR, then stuffing.
  const uint8_t* p = sink.Data.data() + 2 * kPacketSize;
  EXPECT_EQ(p[0], 0x47);
  EXPECT_EQ(p[1], 0x41);  // unit start, PID 0x100
  EXPECT_EQ(p[2], 0x00);
  EXPECT_EQ(p[3], 0x30);  // adaptation field and payload, continuity 0
  EXPECT_EQ(p[5], 0x50);  // random_access_indicator, PCR_flag
}

TEST(WriterTest, DelimiterNotDoubledAndDtsOmittedWhenEqual) {
  MemorySink sink;
  Writer w(sink, kTracks);
  // Type 9 in front is a delimiter, so the writer adds none. Equal times leave the DTS out, and
  // the PCR is then taken from the PTS.
  ASSERT_TRUE(WriteVideo(w, {{0x09, 0xF0}, kNonIdr}, 9000, 9000));
  inspect::Parsed ts = inspect::Parse(sink.Data);
  ASSERT_EQ(ts.Pes.size(), 1u);
  EXPECT_EQ(ts.Pes[0].Payload, (Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0x02}));
  EXPECT_FALSE(ts.Pes[0].Dts);
  EXPECT_FALSE(ts.Pes[0].RandomAccess);
  EXPECT_EQ(ts.Pes[0].Pcr, 9000);  // first PES on the PCR PID
}

TEST(WriterTest, TimestampsWrapAt33Bits) {
  struct Case {
    int64_t Pts, Dts;
    int64_t WantPts, WantDts, WantPcr;
  };
  const int64_t wrap = int64_t{1} << 33;
  // Each wanted PTS and DTS is the input plus 9000, modulo 2^33, while the PCR is the DTS modulo
  // 2^33 without the lead. In the fourth case the DTS has wrapped to 8998 but the PCR is still
  // just below the wrap. Negative times count back from the top: -90000 + 9000 becomes wrap -
  // 81000.
  const std::vector<Case> cases = {
      {wrap + 100000, wrap + 99500, 109000, 108500, 99500},
      // Times that start at zero: the PCR starts at zero instead of wrapping below it.
      {0, 0, 9000, 9000, 0},
      {5000, 3000, 14000, 12000, 3000},
      {3 * wrap - 1, 3 * wrap - 2, kLead - 1, kLead - 2, wrap - 2},
      {-90000, -93000, wrap - 81000, wrap - 84000, wrap - 93000},
  };
  for (const Case& c : cases) {
    // A new writer for each case makes its unit the first on the PCR PID, which is sure to carry a
    // PCR.
    MemorySink sink;
    Writer w(sink, kTracks);
    ASSERT_TRUE(WriteVideo(w, {kIdr}, c.Pts, c.Dts));
    inspect::Parsed ts = inspect::Parse(sink.Data);
    ASSERT_EQ(ts.Pes.size(), 1u);
    EXPECT_EQ(ts.Pes[0].Pts, c.WantPts) << c.Pts;
    // With equal times there is no DTS field, and the PTS stands for it.
    EXPECT_EQ(ts.Pes[0].Dts.value_or(*ts.Pes[0].Pts), c.WantDts) << c.Pts;
    EXPECT_EQ(ts.Pes[0].Pcr, c.WantPcr) << c.Pts;
  }
}

// Payload sizes around the packet boundaries: stuffing of 0, 1, 2 and more bytes, with and
// without adaptation field content.
TEST(WriterTest, PayloadSurvivesEverySizeAroundPacketBoundaries) {
  MemorySink sink;
  Writer w(sink, kTracks);
  std::vector<Bytes> sent;
  for (size_t size = 1; size <= 400; ++size) {
    // The PES packet has 14 header bytes, 10 bytes of delimiter and start codes, and the unit. At
    // size 159 that is 183 bytes and no PCR is due, so the adaptation field is a single length
    // byte of 0, without even a flags byte.
    Bytes nalu(size, static_cast<uint8_t>(size));
    // Every seventh unit is an IDR slice, which forces a flags byte and a PCR into the first
    // packet and so shifts where the packet boundaries fall.
    nalu[0] = (size % 7 == 0) ? 0x65 : 0x41;
    sent.push_back(nalu);
    ASSERT_TRUE(WriteVideo(w, {nalu}, static_cast<int64_t>(size) * 3600,
                           static_cast<int64_t>(size) * 3600));
  }
  inspect::Parsed ts = inspect::Parse(sink.Data);
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  ASSERT_EQ(ts.Pes.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Bytes prefix = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
    const Bytes& got = ts.Pes[i].Payload;
    ASSERT_EQ(got.size(), prefix.size() + sent[i].size()) << "size " << i + 1;
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), got.begin())) << "size " << i + 1;
    EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), got.begin() + 10)) << "size " << i + 1;
  }
}

// A model of the cadence rules, run against what the writer did over a long mixed stream.
TEST(WriterTest, TablesAndPcrCadence) {
  MemorySink sink;
  Writer w(sink, kTracks);
  struct Unit {
    bool Audio;
    bool Idr;
  };
  std::vector<Unit> units;
  // IDR slices fall at video units 0, 97, 194 and 291, and an audio unit follows every fourth
  // video unit, so the table count runs over both PIDs while the PCR count sees video only.
  for (int i = 0; i < 300; ++i) {
    units.push_back({false, i % 97 == 0});
    if (i % 4 == 1) units.push_back({true, false});
  }
  int64_t t = 100000;
  for (const Unit& u : units) {
    // Audio units advance the clock too, so the video DTS steps by 3600, or by 7200 across an
    // audio unit. Two steps after a PCR the sum is at least 7200 + 3600 = 10800, above 8100, so
    // here the spacing rule acts before the count of three.
    t += 3600;
    if (u.Audio) {
      ASSERT_TRUE(WriteAudio(w, {{0x21, 0x10}, {0x21, 0x20, 0x30}}, t));
    } else {
      // The DTS is kept 7200 below the PTS so that it is written in every video PES packet; the
      // model below reads it without checking.
      ASSERT_TRUE(WriteVideo(w, {u.Idr ? kIdr : kNonIdr}, t, t - 7200));
    }
  }
  inspect::Parsed ts = inspect::Parse(sink.Data);
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  ASSERT_EQ(ts.Pes.size(), units.size());

  int sinceTables = 0;
  int sincePcr = 0;
  int64_t lastPcrDts = 0;
  int64_t prevDts = 0;
  size_t tablesSeen = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const inspect::PesPacket& pes = ts.Pes[i];
    const Unit& u = units[i];
    // Tables count as belonging to this PES packet only if the next unmatched PAT lies exactly two
    // packets before it, with the PMT between. The first test keeps the subtraction from going
    // below zero.
    const bool tablesBefore = pes.FirstPacket >= 2 && ts.PatPackets.size() > tablesSeen &&
                              ts.PatPackets[tablesSeen] == pes.FirstPacket - 2;
    // The count is reset before this PES packet is added to it, as in the writer: tables before
    // PES 0 make PES 40 the next one due by count. Audio is random access as well but is not on
    // the PCR PID, so it does not bring tables.
    const bool wantTables = i == 0 || sinceTables >= 40 || (u.Idr && !u.Audio);
    EXPECT_EQ(tablesBefore, wantTables) << "PES " << i;
    if (tablesBefore) {
      EXPECT_EQ(ts.PmtPackets[tablesSeen], pes.FirstPacket - 1);
      ++tablesSeen;
      sinceTables = 0;
    }
    ++sinceTables;

    EXPECT_EQ(pes.PID, u.Audio ? 0x101 : 0x100);
    EXPECT_EQ(pes.StreamId, u.Audio ? 0xC0 : 0xE0);
    EXPECT_EQ(pes.RandomAccess, u.Audio || u.Idr) << "PES " << i;
    if (u.Audio) {
      EXPECT_FALSE(pes.Pcr) << "PCR off the PCR PID at PES " << i;
      EXPECT_FALSE(pes.Dts);
      // Audio must leave the PCR bookkeeping alone, because the writer counts and measures only
      // PES packets on the PCR PID.
      continue;
    }
    // Besides the count, a PCR comes whenever the next PES packet, one step further, could be
    // more than 90 ms after the last one.
    const bool late = i > 0 && (*pes.Dts - lastPcrDts) + (*pes.Dts - prevDts) > 8100;
    const bool wantPcr = i == 0 || u.Idr || sincePcr + 1 >= 3 || late;
    EXPECT_EQ(pes.Pcr.has_value(), wantPcr) << "PES " << i;
    if (pes.Pcr) {
      EXPECT_EQ(*pes.Pcr, *pes.Dts - kLead);
      sincePcr = 0;
      // This DTS includes the lead, which cancels out because only differences are used.
      lastPcrDts = *pes.Dts;
    } else {
      ++sincePcr;
    }
    prevDts = *pes.Dts;
  }
  // Every PAT has been matched to a PES packet, so no tables turned up anywhere else.
  EXPECT_EQ(tablesSeen, ts.PatPackets.size());
  EXPECT_EQ(inspect::TimingProblems(ts), std::vector<std::string>{});
}

// PCRs at most 0.1 s apart and every PES packet in before its DTS, at frame rates from 50 to
// 2 per second and with the DTS held back and catching up as B-frames make it.
TEST(WriterTest, PcrSpacingAndArrival) {
  struct Case {
    const char* Name;
    std::vector<int64_t> DtsSteps;  // repeated
    size_t Size;                    // access unit bytes
  };
  // At 50 fps the count of three sets the PCRs; at 15 fps 6000 + 6000 exceeds 8100, so every PES
  // packet has one. At 2 fps the gap of 45000 is cut into 6 parts by 5 filler packets, 7500 ticks
  // apart. The last pattern averages about 3684 ticks a unit but hides a jump of 57600 that needs
  // fillers too.
  const std::vector<Case> cases = {
      {"50 fps", {1800}, 3000},
      {"25 fps", {3600}, 20000},
      {"15 fps", {6000}, 500},
      {"2 fps", {45000}, 100},
      {"held back then catching up",
       {90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 57600},
       2000},
  };
  for (const Case& c : cases) {
    MemorySink sink;
    Writer w(sink, kTracks);
    int64_t dts = 0;
    for (int i = 0; i < 120; ++i) {
      Bytes nalu(c.Size, 0x33);
      nalu[0] = i % 50 == 0 ? 0x65 : 0x41;
      // The PTS runs a second ahead, so the DTS is written.
      ASSERT_TRUE(WriteVideo(w, {nalu}, dts + 90000, dts));
      dts += c.DtsSteps[static_cast<size_t>(i) % c.DtsSteps.size()];
    }
    inspect::Parsed ts = inspect::Parse(sink.Data);
    EXPECT_TRUE(ts.Problems.empty()) << c.Name << ": " << ts.Problems.front();
    // Filler packets have no payload and must not show up as PES packets.
    EXPECT_EQ(ts.Pes.size(), 120u) << c.Name;
    EXPECT_EQ(inspect::TimingProblems(ts), std::vector<std::string>{}) << c.Name;
    ASSERT_FALSE(ts.Pcrs.empty());
    EXPECT_EQ(ts.Pcrs.front().Base, 0) << c.Name << ": the first PCR at zero, not wrapped";
  }
}

TEST(WriterTest, AudioFirstTakesThePcrPid) {
  MemorySink sink;
  Writer w(sink, kTracks);
  ASSERT_TRUE(WriteAudio(w, {{0x21, 0x10, 0x04}}, 18000));
  ASSERT_TRUE(WriteVideo(w, {kIdr}, 20000, 20000));
  // This comes 10000 ticks after the last PCR, more than 9000, so one filler packet with PCR 23000
  // goes out on the audio PID ahead of the tables.
  ASSERT_TRUE(WriteAudio(w, {{0x21}}, 28000));
  inspect::Parsed ts = inspect::Parse(sink.Data);
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  EXPECT_EQ(ts.PcrPid, 0x101);
  ASSERT_EQ(ts.Pes.size(), 3u);
  EXPECT_EQ(ts.Pes[0].Pcr, 18000);
  EXPECT_FALSE(ts.Pes[1].Pcr);  // random-access video, but not on the PCR PID
  // Every audio PES is random access on the PCR PID, so the tables precede each of them.
  EXPECT_EQ(ts.PatPackets.size(), 2u);
  EXPECT_EQ(ts.PatPackets[1], ts.Pes[2].FirstPacket - 2);
}

TEST(WriterTest, LazyTrackIsAnnouncedWithItsFirstUnit) {
  std::vector<Track> tracks = kTracks;
  tracks[kAudio].Lazy = true;
  MemorySink videoOnly;
  {
    // Three video units and no audio at all: the lazy track must stay out of the PMT.
    Writer w(videoOnly, tracks);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(WriteVideo(w, {i == 0 ? kIdr : kNonIdr}, i * 3600, i * 3600));
  }
  inspect::Parsed plain = inspect::Parse(videoOnly.Data);
  EXPECT_TRUE(plain.Problems.empty()) << plain.Problems.front();
  ASSERT_EQ(plain.Streams.size(), 1u);  // no stream that never comes
  EXPECT_EQ(plain.Streams[0].PID, 0x100);

  MemorySink withAudio;
  Writer w(withAudio, tracks);
  ASSERT_TRUE(WriteVideo(w, {kIdr}, 0, 0));
  ASSERT_TRUE(WriteVideo(w, {kNonIdr}, 3600, 3600));
  // The first audio unit lists the track and raises the PMT version, which sends the tables again
  // although neither the count nor a random-access video unit asks for them.
  ASSERT_TRUE(WriteAudio(w, {{0x21, 0x10, 0x04}}, 4000));
  inspect::Parsed ts = inspect::Parse(withAudio.Data);
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  ASSERT_EQ(ts.Streams.size(), 2u);
  ASSERT_EQ(ts.Pes.size(), 3u);
  // The new PMT version comes right before the first audio PES.
  ASSERT_EQ(ts.PmtPackets.size(), 2u);
  EXPECT_EQ(ts.PmtPackets[1], ts.Pes[2].FirstPacket - 1);
  // The first 5 skips the packet header and pointer_field, the second leads to the version byte of
  // the section. That byte is 0xC1 | (1 << 1) = 0xC3, and the mask 0x3E keeps the five version
  // bits.
  EXPECT_EQ(withAudio.Data[ts.PmtPackets[1] * kPacketSize + 5 + 5] & 0x3E, 1 << 1);  // version 1
}

TEST(WriterTest, AdtsHeadersFromTheTrackConfiguration) {
  MemorySink sink;
  Writer w(sink, kTracks);
  const Bytes a(300, 0x11);
  const Bytes b(5, 0x22);
  ASSERT_TRUE(WriteAudio(w, {a, b}, 8000));
  inspect::Parsed ts = inspect::Parse(sink.Data);
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  ASSERT_EQ(ts.Pes.size(), 1u);
  const inspect::PesPacket& pes = ts.Pes[0];
  EXPECT_EQ(pes.Pts, 8000 + kLead);
  EXPECT_FALSE(pes.Dts);
  // The length counts from after its own field: 3 bytes of flags and header length, 5 of PTS, then
  // two ADTS frames, 327 in all.
  EXPECT_EQ(pes.DeclaredLength, 3 + 5 + 7 + 300 + 7 + 5);
  ASSERT_EQ(pes.Payload.size(), 7 + 300 + 7 + 5u);
  // ISO/IEC 14496-3 1.A.2.2: sync, MPEG-4, no CRC; LC; index 11 (8000 Hz); one channel.
  const Bytes header(pes.Payload.begin(), pes.Payload.begin() + 7);
  const size_t frameLength = 307;
  // The third byte is (2 - 1) << 6 | 11 << 2 = 0x6C, and the one channel gives 0x40 in the fourth.
  // The frame length of 307 includes the 7 header bytes: its upper bits give 0x26, and its low
  // three bits, 3, give 0x7F with the ones below them.
  EXPECT_EQ(header, (Bytes{0xFF, 0xF1, 0x6C, 0x40, static_cast<uint8_t>(frameLength >> 3),
                           static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F), 0xFC}));
  EXPECT_EQ(pes.Payload[7], 0x11);
  // The second header starts right after the first frame, at 7 + 300, and its unit 7 bytes later.
  EXPECT_EQ(pes.Payload[307], 0xFF);
  EXPECT_EQ(pes.Payload[314], 0x22);
}

// Exact bytes of a short mixed stream. ORV_UPDATE_GOLDEN=1 rewrites the file after a deliberate
// change; check the new file with ffprobe before committing it.
TEST(WriterTest, Golden) {
  MemorySink sink;
  Writer w(sink, kTracks);
  ASSERT_TRUE(WriteVideo(w, {kSps, kIdr}, 183000, 180000));
  ASSERT_TRUE(WriteAudio(w, {{0x21, 0x10, 0x04, 0x60}}, 181000));
  ASSERT_TRUE(WriteVideo(w, {kNonIdr}, 190200, 183600));
  // Equal times and 400 bytes cover a PES packet without DTS that spans three transport packets. A
  // PCR is due as well, since 6600 + 3000 exceeds 8100.
  ASSERT_TRUE(WriteVideo(w, {Bytes(400, 0x41)}, 186600, 186600));
  EXPECT_EQ(support::test::CompareGolden("media/mpegts/testdata/writer_golden.ts", sink.Data), "");
}

TEST(WriterTest, Refusals) {
  MemorySink sink;
  Writer w(sink, kTracks);
  struct Case {
    const char* Name;
    support::Status Status;
    std::string Error;
  };
  // An empty unit list is enough here, because the track is checked before the units are looked
  // at.
  std::vector<std::span<const uint8_t>> none;
  const Bytes huge(8200, 0);
  std::vector<Case> cases;
  cases.push_back({"audio on the video track", w.WriteMpeg4Audio(kVideo, 0, none),
                   "not an MPEG-4 audio track: 0"});
  cases.push_back(
      {"video on the audio track", w.WriteH264(kAudio, 0, 0, none), "not an H.264 track: 1"});
  cases.push_back({"no such track", w.WriteH264(7, 0, 0, none), "not an H.264 track: 7"});
  cases.push_back({"AAC frame over 8191 bytes", WriteAudio(w, {huge}, 0),
                   "AAC access unit too large: 8200 bytes"});
  // Each frame of 8007 bytes is within the ADTS limit, but nine of them and 8 header bytes make
  // 72071, more than the 16-bit PES length can hold.
  cases.push_back({"PES over 64 KiB", WriteAudio(w, std::vector<Bytes>(9, Bytes(8000, 0)), 0),
                   "audio PES packet too large: 72071 bytes"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.Status) << c.Name;
    EXPECT_EQ(c.Status.error().Text(), c.Error) << c.Name;
  }
  // Both size checks return before any packet is handed to the sink, so a refused call leaves no
  // partial output.
  EXPECT_TRUE(sink.Data.empty());

  MemorySink bad;
  bad.Failing = true;
  Writer w2(bad, kTracks);
  auto st = WriteVideo(w2, {kIdr}, 0, 0);
  ASSERT_FALSE(st);
  // The sink's own error comes back to the caller unchanged.
  EXPECT_EQ(st.error().Text(), "disk full");
}

}  // namespace
}  // namespace mpegts
