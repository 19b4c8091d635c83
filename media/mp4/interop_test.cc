// The writer against FFmpeg: H.264 with B-frames and AAC made by ffmpeg go into fragmented and
// progressive files, which ffmpeg must read without a message and decode to the same pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "media/h264/annexb.h"
#include "media/h264/nalu.h"
#include "media/mp4/box_reader_testing.h"
#include "media/mp4/fragmented.h"
#include "media/mp4/progressive.h"
#include "support/testing/subprocess.h"

namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int64_t kFrameTicks = 3600;  // 25 fps at 90 kHz

// One coded picture or audio frame. Both kinds keep their times on the 90 kHz clock, so they can
// be compared directly; audio is converted to its own timescale only when a file is built.
struct Unit {
  int64_t Pts = 0;  // 90 kHz
  int64_t Dts = 0;
  bool Key = false;
  Bytes Data;  // length-prefixed NAL units, or a raw AAC frame
};

// Md5[i] and ShownPts[i] belong to the same picture, but Video[i] may be another one, because
// B-frames make decoding order differ from presentation order.
struct Source {
  std::vector<Unit> Video;  // decoding order
  std::vector<Unit> Audio;
  AvcConfig Avc;
  AacConfig Aac;
  std::vector<std::string> Md5;   // of the decoded pictures in presentation order
  std::vector<int64_t> ShownPts;  // their PTS, same order
};

// Status stays -1 if the command could not be started; otherwise it is what pclose returned, where
// 0 means a clean exit.
struct Run {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Runs a shell command, taking stdout through the pipe and stderr through a file so that the two
// never mix. Each call overwrites the same file in dir, so Err is read before returning.
Run run(const fs::path& dir, const std::string& cmd) {
  const fs::path err = dir / "stderr";
  Run r;
  FILE* p = ::popen((cmd + " 2>'" + err.string() + "'").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Read to the end before pclose, or a command with much output could block on a full pipe or be
  // cut off.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.Out.append(buf, n);
  r.Status = ::pclose(p);
  r.Err = support::test::ReadFile(err.string());
  return r;
}

Bytes readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// ffmpeg opens it.
void writeBytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The md5 column of ffmpeg's framemd5 lines.
void readFrameMd5(const std::string& text, std::vector<std::string>& md5) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, ',');)
      cols.push_back(c.substr(c.find_first_not_of(' ')));
    // A row holds stream, dts, pts, duration, size and hash, which puts the hash at index 5.
    if (cols.size() < 6) continue;
    md5.push_back(cols[5]);
  }
}

// ffprobe's packet list (stream, pts, dts, flags) in file order.
struct Packet {
  int Stream;
  int64_t Pts, Dts;
  bool Key;
};
std::vector<Packet> probePackets(const fs::path& dir, const fs::path& ts) {
  auto r =
      run(dir, "ffprobe -v error -show_entries packet=stream_index,pts,dts,flags -of csv=p=0 '" +
                   ts.string() + "'");
  std::vector<Packet> out;
  std::istringstream in(r.Out);
  for (std::string line; std::getline(in, line);) {
    int s = 0;
    long long pts = 0, dts = 0;
    char flags[8] = {};
    // All four fields must parse, so a packet without a numeric pts or dts is left out. The width
    // 7 leaves room for the terminating zero in flags.
    if (std::sscanf(line.c_str(), "%d,%lld,%lld,%7[^,]", &s, &pts, &dts, flags) == 4) {
      out.push_back({s, pts, dts, flags[0] == 'K'});
    }
  }
  return out;
}

// ADTS frames (ISO/IEC 14496-3 1.A.2) as raw frames, and the AudioSpecificConfig they imply.
std::vector<Bytes> splitAdts(const Bytes& adts, Bytes& asc) {
  std::vector<Bytes> frames;
  // Stops at the first bytes that are not a whole frame and returns the frames found so far.
  for (size_t pos = 0; pos + 7 <= adts.size();) {
    const uint8_t* h = adts.data() + pos;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
    // The low bit set means no CRC; when it is clear, two CRC bytes lengthen the header from 7 to
    // 9.
    const size_t header = (h[1] & 0x01) ? 7 : 9;
    // The 13-bit length counts the header too: bytes 4 and 5 of 0x20 and 0x1F, with the low bits
    // of byte 3 clear, give 256, so 249 bytes of AAC follow a 7-byte header.
    const size_t length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    // Refusing a length below the header size also keeps pos moving forward, since a length of 0
    // would loop for good.
    if (length < header || pos + length > adts.size()) break;
    if (asc.empty()) {
      // ADTS stores the object type less one, so a field of 1 means type 2, AAC LC.
      const uint8_t objectType = static_cast<uint8_t>((h[2] >> 6) + 1);
      const uint8_t rateIndex = (h[2] >> 2) & 0x0F;
      const uint8_t channels = static_cast<uint8_t>(((h[2] & 0x01) << 2) | (h[3] >> 6));
      // Five bits of object type, four of rate index and four of channels. Type 2, index 3 (48
      // kHz) and one channel give 0x11 0x88.
      asc = {static_cast<uint8_t>((objectType << 3) | (rateIndex >> 1)),
             static_cast<uint8_t>(((rateIndex & 1) << 7) | (channels << 3))};
    }
    frames.emplace_back(h + header, h + length);
    pos += length;
  }
  return frames;
}

// Encoding is slow, so the source is made once for the suite. Tests only read src_ and write files
// under their own names in dir_.
class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves src_ null, which SetUp turns into a skip of each test.
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) return;
    dir_ = new fs::path(support::test::MakeTempDir("mp4_interop"));
    src_ = new Source(makeSource(*dir_));
  }
  static void TearDownTestSuite() {
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    delete src_;
    dir_ = nullptr;
    src_ = nullptr;
  }
  void SetUp() override {
    if (src_ == nullptr) GTEST_SKIP() << "no ffmpeg";
    ASSERT_FALSE(src_->Video.empty());
  }

  // 4 s of 25 fps H.264 (two B-frames, a key frame a second) and 48 kHz mono AAC.
  static Source makeSource(const fs::path& dir) {
    Source s;
    const fs::path ts = dir / "src.ts";
    // The transport stream supplies the timestamps; the two stream copies give the same coded data
    // in forms that split easily into access units and AAC frames.
    auto r = run(dir,
                 "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                 "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -bf 2 -g 25 "
                 "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 1 -f mpegts '" +
                     ts.string() + "' && ffmpeg -nostdin -v error -i '" + ts.string() +
                     "' -map 0:v -c copy -f h264 '" + (dir / "v.h264").string() +
                     "' -map 0:a -c copy -f adts '" + (dir / "a.aac").string() + "'");
    EXPECT_EQ(r.Status, 0) << r.Err;
    const Bytes h264 = readBytes(dir / "v.h264");
    auto aus = h264::SplitAccessUnits(h264);
    Bytes asc;
    auto aacFrames = splitAdts(readBytes(dir / "a.aac"), asc);
    auto packets = probePackets(dir, ts);
    // The raw streams carry no times, so the nth video packet is paired with the nth access unit,
    // and audio likewise. A dropped packet would shift the pairs; the count checks after the loop
    // catch it.
    size_t v = 0, a = 0;
    for (const Packet& p : packets) {
      if (p.Stream == 0 && v < aus.size()) {
        Unit u{p.Pts, p.Dts, p.Key, {}};
        AppendLengthPrefixed(u.Data, aus[v]);
        for (auto nalu : aus[v]) {
          // Once Avc holds an SPS, later access units are no longer searched for parameter sets.
          if (s.Avc.Sps.empty() && h264::IsType(nalu, h264::NaluType::kSps)) {
            for (auto pps : aus[v]) {
              if (h264::IsType(pps, h264::NaluType::kPps)) s.Avc = *MakeAvcConfig(nalu, pps);
            }
          }
        }
        s.Video.push_back(std::move(u));
        ++v;
      } else if (p.Stream == 1 && a < aacFrames.size()) {
        // AAC frames are not reordered and each counts as a sync sample, so the decoding time
        // equals the PTS. The move leaves the vector's size unchanged for the check below.
        s.Audio.push_back({p.Pts, p.Pts, true, std::move(aacFrames[a++])});
      }
    }
    EXPECT_EQ(v, aus.size());
    EXPECT_EQ(a, aacFrames.size());
    EXPECT_EQ(s.Video.size(), 100u);
    auto aac = MakeAacConfig(asc);
    EXPECT_TRUE(aac);
    if (aac) s.Aac = *aac;
    // The reference checksums come from decoding the source itself, so they do not depend on the
    // writer under test.
    auto md5 = run(dir, "ffmpeg -nostdin -v error -i '" + ts.string() + "' -map 0:v -f framemd5 -");
    readFrameMd5(md5.Out, s.Md5);
    EXPECT_EQ(s.Md5.size(), s.Video.size());
    // Sorting turns decoding order into presentation order: pictures decoded as 0, 3, 1, 2 become
    // 0, 1, 2, 3, in step with Md5.
    for (const Unit& u : s.Video) s.ShownPts.push_back(u.Pts);
    std::sort(s.ShownPts.begin(), s.ShownPts.end());
    return s;
  }

  // A timescale of 90000 lets the source's video times go into the samples without rounding.
  Track videoTrack() const { return {.Id = 1, .Timescale = 90000, .Codec = src_->Avc}; }
  // With the sample rate as timescale, a frame lasts exactly 1024 ticks.
  Track audioTrack() const {
    return {.Id = 2, .Timescale = src_->Aac.SampleRate, .Codec = src_->Aac};
  }

  // ffmpeg reads the file without a word and yields these picture checksums.
  std::vector<std::string> decodedMd5(const fs::path& file) {
    auto check = run(*dir_, "ffmpeg -nostdin -v warning -i '" + file.string() + "' -f null -");
    EXPECT_EQ(check.Status, 0);
    EXPECT_EQ(check.Err, "");
    auto r =
        run(*dir_, "ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:v -f framemd5 -");
    std::vector<std::string> md5;
    readFrameMd5(r.Out, md5);
    return md5;
  }

  // In seconds. Output that is not a number reads as 0, which fails the comparisons in the tests.
  double streamDuration(const fs::path& file, const char* stream) {
    auto r = run(*dir_, std::string("ffprobe -v error -select_streams ") + stream +
                            " -show_entries stream=duration -of csv=p=0 '" + file.string() + "'");
    return std::atof(r.Out.c_str());
  }

  static fs::path* dir_;
  static Source* src_;
};

fs::path* InteropTest::dir_ = nullptr;
Source* InteropTest::src_ = nullptr;

TEST_F(InteropTest, FragmentedStreamDecodesToTheSamePictures) {
  const Source& s = *src_;
  auto init = InitSegment(std::vector<Track>{videoTrack(), audioTrack()});
  ASSERT_TRUE(init) << init.error().Text();
  Bytes out = *init;
  // One fragment per unit as a live sender makes them, in time order, each behind its prft.
  const int64_t v0 = s.Video.front().Dts;
  // Both tracks count from the first video decoding time. At 48 kHz, 1920 ticks after v0 become
  // 1024.
  const auto audioTicks = [&](int64_t pts90k) { return (pts90k - v0) * s.Aac.SampleRate / 90000; };
  size_t vi = 0, ai = 0;
  uint32_t seq = 1;
  for (size_t guard = 0; guard < s.Video.size() + s.Audio.size(); ++guard) {
    // Merges the two lists by time: video goes first on a tie, and whichever list is left runs on
    // alone.
    const bool video =
        ai == s.Audio.size() || (vi < s.Video.size() && s.Video[vi].Dts <= s.Audio[ai].Pts);
    const Unit& u = video ? s.Video[vi] : s.Audio[ai];
    FragmentSample sample{.Size = static_cast<uint32_t>(u.Data.size()), .Sync = u.Key};
    TrackRun runs[1];
    if (video) {
      sample.Duration = static_cast<uint32_t>(kFrameTicks);
      sample.CompositionOffset = static_cast<int32_t>(u.Pts - u.Dts);
      runs[0] = {.TrackId = 1, .BaseMediaDecodeTime = static_cast<uint64_t>(u.Dts - v0)};
      ++vi;
    } else {
      sample.Duration = 1024;
      runs[0] = {.TrackId = 2, .BaseMediaDecodeTime = static_cast<uint64_t>(audioTicks(u.Pts))};
      ++ai;
    }
    // Set only now because the assignments above replace the whole run, and a span set earlier
    // would be lost. It points at the local sample, which lives until the end of this pass.
    runs[0].Samples = std::span(&sample, 1);
    AppendProducerReference(out, {.TrackId = runs[0].TrackId,
                                  .NtpTimestamp = NtpTimestamp(std::chrono::system_clock::now()),
                                  .MediaTime = runs[0].BaseMediaDecodeTime});
    ASSERT_TRUE(AppendFragmentHead(out, seq++, runs));
    // The payload must follow its fragment head directly, with the same length that went into
    // Size.
    out.insert(out.end(), u.Data.begin(), u.Data.end());
    if (vi == s.Video.size() && ai == s.Audio.size()) break;
  }
  auto tree = test::ReadBoxes(out);
  ASSERT_EQ(tree.Error, "");
  EXPECT_EQ(tree.Root.FindAll("prft").size(), s.Video.size() + s.Audio.size());
  EXPECT_EQ(tree.Root.FindAll("moof").size(), s.Video.size() + s.Audio.size());

  const fs::path file = *dir_ / "fragmented.mp4";
  writeBytes(file, out);
  EXPECT_EQ(decodedMd5(file), s.Md5);
}

// Builds the progressive file of video units [first, end) shown from PTS `from` to `to`, with
// the audio frames that fall in that time.
Bytes progressive(const Source& s, const Track& video, const Track& audio, size_t first, size_t end,
                  int64_t from, int64_t to) {
  ProgressiveTrack vt{.Config = video};
  for (size_t i = first; i < end; ++i) {
    const Unit& u = s.Video[i];
    // The duration is the gap to the next decoding time, even when that unit lies past `end`; the
    // very last unit gets one frame.
    const int64_t next = i + 1 < s.Video.size() ? s.Video[i + 1].Dts : u.Dts + kFrameTicks;
    vt.Samples.push_back({.Size = static_cast<uint32_t>(u.Data.size()),
                          .Duration = static_cast<uint32_t>(next - u.Dts),
                          .CompositionOffset = static_cast<int32_t>(u.Pts - u.Dts),
                          .Sync = u.Key});
  }
  // Media time 0 is the first unit's decoding time, not its PTS. If a key frame is shown 7200
  // ticks after decoding and the cut starts 7 frames later, this is 7200 + 25200 = 32400.
  vt.MediaStart = from - s.Video[first].Dts;
  vt.MediaDuration = static_cast<uint64_t>(to - from);
  ProgressiveTrack at{.Config = audio};
  std::vector<const Unit*> audioUnits;
  for (const Unit& u : s.Audio) {
    if (u.Pts < from || u.Pts + 1920 > to) continue;  // 1024 samples at 48 kHz is 1920 ticks
    // The first frame kept may start after `from`; the gap becomes a delay in audio ticks, so 900
    // becomes 480.
    if (audioUnits.empty()) at.Delay = static_cast<uint64_t>((u.Pts - from) * 48000 / 90000);
    // Kept in step with at.Samples, so a chunk's sample index finds its data here.
    audioUnits.push_back(&u);
    at.Samples.push_back({.Size = static_cast<uint32_t>(u.Data.size()), .Duration = 1024});
  }
  auto f = ProgressiveFile::Make({vt, at});
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) return {};
  Bytes out(f->Head().begin(), f->Head().end());
  for (const Chunk& c : f->Chunks()) {
    for (uint32_t i = c.FirstSample; i < c.FirstSample + c.SampleCount; ++i) {
      // Track numbers follow the order given to Make, so 0 is video. Its sample indexes count from
      // `first`, not from the start of the source.
      const Bytes& data = c.Track == 0 ? s.Video[first + i].Data : audioUnits[i]->Data;
      out.insert(out.end(), data.begin(), data.end());
    }
  }
  EXPECT_EQ(out.size(), f->Size());
  return out;
}

TEST_F(InteropTest, ProgressiveFileDecodesToTheSamePictures) {
  const Source& s = *src_;
  const int64_t from = s.ShownPts.front();
  // The last picture is shown for one frame too: 100 pictures make 360000 ticks, or 4 s.
  const int64_t to = s.ShownPts.back() + kFrameTicks;
  const fs::path file = *dir_ / "whole.mp4";
  writeBytes(file, progressive(s, videoTrack(), audioTrack(), 0, s.Video.size(), from, to));
  EXPECT_EQ(decodedMd5(file), s.Md5);
  EXPECT_NEAR(streamDuration(file, "v:0"), 4.0, 0.001);
  EXPECT_NEAR(streamDuration(file, "a:0"), 4.0, 1024.0 / 48000);
}

TEST_F(InteropTest, EditListShowsFromAPictureBetweenKeyFrames) {
  const Source& s = *src_;
  // Decoding starts at the second key frame; the pictures shown are the 7th after it up to
  // the 12th of the third second, so both ends lie between key frames.
  size_t key = 0;
  // Unit 0 is passed over, so key stays 0 only if no later key frame exists, which the assertion
  // below rejects.
  for (size_t i = 1; i < s.Video.size() && key == 0; ++i) key = s.Video[i].Key ? i : 0;
  ASSERT_GT(key, 0u);
  const int64_t from = s.Video[key].Pts + 7 * kFrameTicks;
  const int64_t to = s.Video[key].Pts + 37 * kFrameTicks;
  size_t end = key;
  while (end < s.Video.size() && s.Video[end].Dts < to) ++end;
  // B-frames shown before `to` may come after the last one decoded before it.
  while (end < s.Video.size() && !s.Video[end].Key) ++end;
  std::vector<std::string> want;
  for (size_t i = 0; i < s.ShownPts.size(); ++i) {
    // The bounds are half open, so frames 7 to 36 after the key frame remain: 30 pictures, or 1.2
    // s.
    if (s.ShownPts[i] >= from && s.ShownPts[i] < to) want.push_back(s.Md5[i]);
  }
  ASSERT_EQ(want.size(), 30u);

  const fs::path file = *dir_ / "cut.mp4";
  writeBytes(file, progressive(s, videoTrack(), audioTrack(), key, end, from, to));
  EXPECT_EQ(decodedMd5(file), want);
  EXPECT_NEAR(streamDuration(file, "v:0"), 1.2, 0.001);
  // Only whole audio frames inside the cut are kept, so up to one can be missing at each end.
  EXPECT_NEAR(streamDuration(file, "a:0"), 1.2, 2 * 1024.0 / 48000);
}

}  // namespace
}  // namespace mp4
