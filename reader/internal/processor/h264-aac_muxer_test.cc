#include "reader/internal/processor/h264-aac_muxer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/mpegts/inspect_testing.h"
#include "reader/internal/processor/g711_to_aac.h"
#include "reader/internal/processor/helpers_testing.h"

namespace reader::processor {
namespace {

using Bytes = std::vector<uint8_t>;
using Au = std::vector<Bytes>;

// Baseline SPS from libx264 (pic_order_cnt_type 2, so the DTS is the PTS), a PPS and slices.
const Bytes kSps = {0x67, 0x42, 0xc0, 0x0d, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                    0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0xa4, 0x80};
const Bytes kPps = {0x68, 0xcb, 0x83, 0xcb, 0x20};
const Bytes kAud = {0x09, 0xF0};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kNonIdr = {0x41, 0x9A, 0x21, 0x6C};
const Bytes kSei = {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80};
// The transport stream writer writes every time this much later, its PCR lead.
constexpr int64_t kLead = 9000;

Bytes Annexb(const std::vector<Bytes>& nalus) {
  Bytes out;
  for (const Bytes& n : nalus) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

using test::ReadFile;

class MuxerTest : public test::TempDirTest {
 protected:
  // A muxer on a fresh file of the test directory.
  void Open(MpegtsMuxer& m, const std::string& name) {
    m.FileName = dir_ + "/" + name;
    m.H264Format = &format_;
    m.Mpeg4AudioFormat = &audio_;
    ASSERT_TRUE(m.Initialize());
  }

  H264ParameterSets format_;
  Mpeg4AudioDescription audio_;
};

TEST_F(MuxerTest, ParameterSetsAreKeptAndPutInFrontOfIdr) {
  MpegtsMuxer m;
  Open(m, "a.ts");
  ASSERT_TRUE(m.WriteH264(90000, Au{kSps, kPps, kAud}));
  EXPECT_EQ(format_.SPS, kSps);
  EXPECT_EQ(format_.PPS, kPps);
  ASSERT_TRUE(m.WriteH264(93600, Au{kIdr}));
  ASSERT_TRUE(m.WriteH264(97200, Au{kAud, kNonIdr}));
  ASSERT_TRUE(m.Close());
  mpegts::inspect::Parsed ts = mpegts::inspect::Parse(ReadFile(m.FileName));
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  ASSERT_EQ(ts.Pes.size(), 2u);
  EXPECT_EQ(ts.Pes[0].Payload, Annexb({kAud, kSps, kPps, kIdr}));
  EXPECT_EQ(ts.Pes[0].Pts, 93600 + kLead);
  EXPECT_FALSE(ts.Pes[0].Dts) << "no reordering: DTS equals PTS and is left out";
  EXPECT_TRUE(ts.Pes[0].RandomAccess);
  EXPECT_EQ(ts.Pes[1].Payload, Annexb({kAud, kNonIdr}));
}

TEST_F(MuxerTest, DroppedUnitsLeaveAnEmptyFile) {
  struct Case {
    const char* Name;
    std::vector<Au> Aus;
  };
  const std::vector<Case> cases = {
      {"nothing written", {}},
      {"parameter sets only", {{kSps, kPps}, {kAud}}},
      {"non-IDR before the first IDR", {{kSps, kPps, kNonIdr}, {kNonIdr}, {kSei, kNonIdr}}},
      {"no slice at all", {{kSei}, {kSps, kSei}}},
      {"empty units", {{}, {Bytes{}}, {Bytes{}, kNonIdr}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    MpegtsMuxer m;
    Open(m, "drop" + std::to_string(n++) + ".ts");
    testing::internal::CaptureStdout();
    for (const Au& au : c.Aus) EXPECT_TRUE(m.WriteH264(3600, au)) << c.Name;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m.Close());
    EXPECT_EQ(std::filesystem::file_size(m.FileName), 0u) << c.Name;
    // The counter line is printed for every access unit, written or not.
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.Aus.size())
        << c.Name;
  }
}

// An open GOP's later groups start at an I picture with a recovery point SEI: a file cut
// there starts at it, with the parameter sets in front and the random-access flag set.
TEST_F(MuxerTest, RecoveryPointStartsTheFile) {
  // recovery_point: recovery_frame_cnt 0, exact_match 1, broken_link 0 (D.1.8).
  const Bytes recovery = {0x06, 0x06, 0x01, 0xC4, 0x80};
  const Bytes iSlice = {0x41, 0x88, 0x84, 0x00, 0x21};  // slice_type 7
  MpegtsMuxer m;
  Open(m, "open.ts");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.WriteH264(90000, Au{kSps, kPps, kNonIdr}));  // P: dropped
  ASSERT_TRUE(m.WriteH264(93600, Au{kSei, iSlice}));         // I without recovery point: dropped
  ASSERT_TRUE(m.WriteH264(97200, Au{recovery, kNonIdr}));    // recovery point on a P: dropped
  ASSERT_TRUE(m.WriteH264(100800, Au{kAud, recovery, iSlice}));  // starts the file
  ASSERT_TRUE(m.WriteH264(104400, Au{kNonIdr}));
  ASSERT_TRUE(m.WriteH264(108000, Au{recovery, iSlice}));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  auto sum = m.Close();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Frames, 3u);
  EXPECT_EQ(sum->FirstPts, 100800);
  EXPECT_EQ(sum->ProfileIdc, kSps[1]);
  mpegts::inspect::Parsed ts = mpegts::inspect::Parse(ReadFile(m.FileName));
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  ASSERT_EQ(ts.Pes.size(), 3u);
  EXPECT_EQ(ts.Pes[0].Payload, Annexb({kAud, kSps, kPps, recovery, iSlice}));
  EXPECT_TRUE(ts.Pes[0].RandomAccess);
  EXPECT_EQ(ts.Pes[1].Payload, Annexb({kAud, kNonIdr}));
  EXPECT_FALSE(ts.Pes[1].RandomAccess);
  EXPECT_EQ(ts.Pes[2].Payload, Annexb({kAud, kSps, kPps, recovery, iSlice}));
  EXPECT_TRUE(ts.Pes[2].RandomAccess);
  EXPECT_EQ(ts.PatPackets.size(), 2u) << "tables before each random-access point";
}

TEST_F(MuxerTest, IdrWithoutParameterSetsIsRefusedAndTheMuxerGoesOn) {
  MpegtsMuxer m;
  Open(m, "b.ts");
  auto st = m.WriteH264(0, Au{kIdr});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "SPS not received yet");
  ASSERT_TRUE(m.WriteH264(3600, Au{kSps, kPps, kIdr}));
  ASSERT_TRUE(m.Close());
  mpegts::inspect::Parsed ts = mpegts::inspect::Parse(ReadFile(m.FileName));
  ASSERT_EQ(ts.Pes.size(), 1u);
  EXPECT_EQ(ts.Pes[0].Pts, 3600 + kLead);
}

// The counters go to standard output; standard error (the journal) gets no line per unit.
TEST_F(MuxerTest, CountersOnStandardOutputNothingOnStandardError) {
  MpegtsMuxer m;
  Open(m, "c.ts");
  const NaluCounts before = CurrentNaluCounts();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.WriteH264(183000, Au{kAud, kSps, kPps, kIdr, Bytes{}}));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  const NaluCounts after = CurrentNaluCounts();
  // Counted only by this test's thread, so the deltas are exact.
  EXPECT_EQ(after.Handed - before.Handed, 5u);
  EXPECT_EQ(after.Typed - before.Typed, 4u);
  EXPECT_EQ(after.Idr - before.Idr, 1u);
  EXPECT_EQ(out, std::to_string(after.Handed) + " " + std::to_string(after.Typed) + " " +
                     std::to_string(after.Idr) + "\n");
  EXPECT_EQ(err, "");
  ASSERT_TRUE(m.Close());
}

// Muxers of several cameras run at once; none of their counts may be lost.
TEST_F(MuxerTest, CountersAddUpAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kUnits = 300;
  const NaluCounts before = CurrentNaluCounts();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<H264ParameterSets> formats(kThreads);
  std::vector<MpegtsMuxer> muxers(kThreads);
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    muxers[t].FileName = dir_ + "/thread" + std::to_string(t) + ".ts";
    muxers[t].H264Format = &formats[t];
    ASSERT_TRUE(muxers[t].Initialize());
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kUnits; ++i) {
          Au au = i % 30 == 0 ? Au{kAud, kSps, kPps, kIdr} : Au{kAud, kNonIdr};
          if (!muxers[t].WriteH264(int64_t{i} * 3600, au)) ++failures[t];
        }
      });
    }
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  const NaluCounts after = CurrentNaluCounts();
  const uint64_t idrUnits = kUnits / 30;
  const uint64_t perThread = idrUnits * 4 + (kUnits - idrUnits) * 2;
  EXPECT_EQ(after.Handed - before.Handed, kThreads * perThread);
  EXPECT_EQ(after.Typed - before.Typed, kThreads * perThread);
  EXPECT_EQ(after.Idr - before.Idr, kThreads * idrUnits);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    EXPECT_TRUE(muxers[t].Close());
  }
}

TEST_F(MuxerTest, AudioTimesAreRescaledAndFramesKeepOneHeader) {
  MpegtsMuxer m;
  Open(m, "d.ts");
  std::vector<uint8_t> pcm(4096);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 37) & 0x3F);
  auto aac = ConvertLPCMToAAC(pcm);
  ASSERT_TRUE(aac) << aac.error().Text();
  ASSERT_TRUE(m.WriteAAC(std::vector<Bytes>{*aac}, 12345));
  ASSERT_TRUE(m.WriteAAC(std::vector<Bytes>{{0x21, 0x10, 0x05}}, 160));  // a raw access unit
  ASSERT_TRUE(m.WriteAAC(std::vector<Bytes>{}, 320));                    // nothing: no PES
  ASSERT_TRUE(m.WriteAAC(std::vector<Bytes>{Bytes{}}, 480));
  ASSERT_TRUE(m.Close());
  mpegts::inspect::Parsed ts = mpegts::inspect::Parse(ReadFile(m.FileName));
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  EXPECT_EQ(ts.PcrPid, 0x101);
  ASSERT_EQ(ts.Pes.size(), 2u);
  EXPECT_EQ(ts.Pes[0].Pts, 138881 + kLead);
  EXPECT_EQ(ts.Pes[1].Pts, 1800 + kLead);
  // Same frames, same lengths: one 7-byte header each, none added on top.
  EXPECT_EQ(ts.Pes[0].Payload.size(), aac->size());
  EXPECT_EQ(ts.Pes[1].Payload.size(), 7u + 3u);
  EXPECT_EQ(ts.Pes[1].Payload[7], 0x21);
}

// What Close tells about the file: the playlist side builds its attributes from it.
TEST_F(MuxerTest, CloseSummarisesWhatWasWritten) {
  {
    MpegtsMuxer m;
    Open(m, "empty.ts");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.WriteH264(0, Au{kSps, kPps, kNonIdr}));  // before any IDR: dropped
    testing::internal::GetCapturedStdout();
    auto s = m.Close();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Frames, 0u);
    EXPECT_EQ(s->Bytes, 0u);
    EXPECT_FALSE(s->HasAudio);
  }
  MpegtsMuxer m;
  Open(m, "sum.ts");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Two seconds at 25 fps; 1000-byte pictures in the first second, 3000-byte in the second.
  for (int i = 0; i < 50; ++i) {
    Bytes body = i % 25 == 0 ? kIdr : kNonIdr;
    body.resize(i < 25 ? 1000 : 3000, 0x5A);
    const int64_t pts = 900000 + i * 3600;
    ASSERT_TRUE(m.WriteH264(pts, i % 25 == 0 ? Au{kSps, kPps, body} : Au{body}));
  }
  ASSERT_TRUE(m.WriteAAC(std::vector<Bytes>{{0x21, 0x10, 0x05}}, 80000));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  auto s = m.Close();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Frames, 50u);
  EXPECT_EQ(s->FirstPts, 900000);
  EXPECT_EQ(s->LastPts, 900000 + 49 * 3600);
  EXPECT_EQ(s->MinPts, 900000);
  EXPECT_EQ(s->MaxPts, 900000 + 49 * 3600);
  EXPECT_EQ(s->FirstDts, 900000);
  EXPECT_EQ(s->LastDts, 900000 + 49 * 3600);
  EXPECT_EQ(s->Bytes, std::filesystem::file_size(m.FileName));
  EXPECT_EQ(kSps[1], 0x42);
  EXPECT_EQ(s->ProfileIdc, kSps[1]);
  EXPECT_EQ(s->ConstraintFlags, kSps[2]);
  EXPECT_EQ(s->LevelIdc, kSps[3]);
  EXPECT_TRUE(s->HasAudio);
  // The busiest second holds the 25 large pictures, each at least 3000 bytes of payload in
  // 17 transport packets; all of the file is more than that.
  EXPECT_GE(s->PeakBitRate, 25u * 17 * 188 * 8);
  EXPECT_LT(s->PeakBitRate, s->Bytes * 8);
}

TEST_F(MuxerTest, MismatchedAdtsIsRefused) {
  MpegtsMuxer m;
  Open(m, "e.ts");
  // A 48 kHz stereo ADTS frame of 9 bytes.
  const Bytes frame = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x00};
  auto st = m.WriteAAC(std::vector<Bytes>{frame}, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ADTS frame is not AAC LC at 8000 Hz with one channel");
  ASSERT_TRUE(m.Close());
}

// A corrupt segment may hold any 64-bit time: beyond +-2^62 it is refused before any
// arithmetic, and the muxer goes on with the next unit.
TEST_F(MuxerTest, TimesOutOfRangeAreRefused) {
  constexpr int64_t kLimit = int64_t{1} << 62;
  MpegtsMuxer m;
  Open(m, "range.ts");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  struct Case {
    int64_t Pts;
    bool Video;
    bool Refused;
  };
  const std::vector<Case> cases = {
      {INT64_MIN, true, true},
      {INT64_MAX, true, true},
      {kLimit + 1, true, true},
      {-kLimit - 1, true, true},
      {INT64_MIN, false, true},
      {INT64_MAX, false, true},
      // Within range on the 8 kHz clock, beyond it once rescaled to 90 kHz.
      {kLimit / 8, false, true},
      {kLimit / 12, false, false},
      {kLimit - 90000, true, false},
      {kLimit, true, false},
  };
  std::vector<std::string> got;
  for (const Case& c : cases) {
    auto st = c.Video ? m.WriteH264(c.Pts, Au{kSps, kPps, kIdr})
                      : m.WriteAAC(std::vector<Bytes>{{0x21, 0x10, 0x05}}, c.Pts);
    EXPECT_EQ(!st, c.Refused) << c.Pts;
    if (!st) got.push_back(st.error().Text());
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(got[0], "PTS is out of range: -9223372036854775808");
  EXPECT_EQ(got[2], "PTS is out of range: 4611686018427387905");
  auto s = m.Close();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Frames, 2u);
  EXPECT_TRUE(s->HasAudio);
}

TEST(MultiplyAndDivideTest, Table) {
  struct Case {
    int64_t V, M, D, Want;
  };
  const std::vector<Case> cases = {
      {8000, 90000, 8000, 90000},
      {12345, 90000, 8000, 138881},
      {160, 90000, 8000, 1800},
      {0, 90000, 8000, 0},
      {-12345, 90000, 8000, -138881},
      {int64_t{1} << 50, 90000, 8000, (int64_t{1} << 48) * 45},  // v * m would overflow
      // Results beyond 64 bits are clamped instead of wrapping.
      {INT64_MAX, 90000, 8000, INT64_MAX},
      {INT64_MIN, 90000, 8000, INT64_MIN},
      {INT64_MAX, 8000, 90000, INT64_MAX / 90000 * 8000 + INT64_MAX % 90000 * 8000 / 90000},
  };
  for (const Case& c : cases) EXPECT_EQ(multiplyAndDivide(c.V, c.M, c.D), c.Want) << c.V;
}

// The same stream handed in three ways: parameter sets in the IDR access unit with
// delimiters, parameter sets in access units of their own, parameter sets repeated in every
// IDR access unit. The files must be byte for byte the same.
TEST_F(MuxerTest, SameStreamCutDifferentlyGivesTheSameFile) {
  std::vector<std::vector<std::pair<int64_t, Au>>> ways(3);
  for (int i = 0; i < 200; ++i) {
    const int64_t pts = 5400000 + i * 3600;
    const bool idr = i % 50 == 0;
    const Bytes& slice = idr ? kIdr : kNonIdr;
    Bytes body = slice;
    body.resize(slice.size() + static_cast<size_t>(i * 13 % 700), static_cast<uint8_t>(i));
    ways[0].push_back({pts, i == 0 ? Au{kAud, kSps, kPps, body} : Au{kAud, body}});
    if (idr) ways[1].push_back({pts, Au{kSps, kPps}});
    ways[1].push_back({pts, Au{body}});
    ways[2].push_back({pts, idr ? Au{kSps, kPps, kAud, body} : Au{body}});
  }
  std::vector<Bytes> files;
  for (size_t w = 0; w < ways.size(); ++w) {
    H264ParameterSets format;
    MpegtsMuxer m;
    m.FileName = dir_ + "/way" + std::to_string(w) + ".ts";
    m.H264Format = &format;
    ASSERT_TRUE(m.Initialize());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const auto& [pts, au] : ways[w]) EXPECT_TRUE(m.WriteH264(pts, au));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.Close());
    files.push_back(ReadFile(m.FileName));
  }
  ASSERT_FALSE(files[0].empty());
  EXPECT_EQ(files[0].size() % 188, 0u);
  EXPECT_TRUE(files[0] == files[1]);
  EXPECT_TRUE(files[0] == files[2]);
  mpegts::inspect::Parsed ts = mpegts::inspect::Parse(files[0]);
  EXPECT_TRUE(ts.Problems.empty()) << ts.Problems.front();
  EXPECT_EQ(ts.Pes.size(), 200u);
}

TEST_F(MuxerTest, FileErrors) {
  MpegtsMuxer missing;
  missing.FileName = dir_ + "/no/such/dir/x.ts";
  missing.H264Format = &format_;
  auto st = missing.Initialize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + missing.FileName + ": No such file or directory");

  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  MpegtsMuxer full;
  full.FileName = "/dev/full";
  full.H264Format = &format_;
  ASSERT_TRUE(full.Initialize());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::optional<support::Error> first;
  Bytes big = kIdr;
  big.resize(3000, 0x11);
  // Enough access units to pass the buffer on to the file more than once.
  for (int i = 0; i < 1000 && !first; ++i) {
    if (auto w = full.WriteH264(i * 3600, Au{kSps, kPps, big}); !w) first = w.error();
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << "a write must report the full device";
  EXPECT_EQ(first->Text(), "write /dev/full: No space left on device");
  auto closed = full.Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(*first)) << closed.error().Text();
}

}  // namespace
}  // namespace reader::processor
