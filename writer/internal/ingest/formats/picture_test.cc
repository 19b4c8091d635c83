/*
 * Checks the five picture operations with scripted depacketisers, a fake timer and real decoders.
 * The script decides which unit a packet "completes", so the payloads of the packets do not
 * matter. Clips are encoded once for the suite with ffmpeg; without the needed encoders the tests
 * are skipped. Decoders that were never opened serve as probes: they refuse a unit, so a
 * conversion error proves that it got past the gate, and a skip proves that it did not.
 */
#include "writer/internal/ingest/formats/picture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "writer/internal/ingest/decode/decode_testing.h"
#include "writer/internal/ingest/formats/formats_testing.h"

namespace writer::ingest::formats {
namespace {

using decode::test::Bytes;
using decode::test::Unit;

using test::FakeTimer;

// Gives the scripted results in order, whatever the packet: the depacketisers are tested on
// their own, here only what the operations make of their results matters.
class ScriptedDepacketizer : public rtp::Depacketizer {
 public:
  explicit ScriptedDepacketizer(std::vector<support::Result<rtp::Decoded>> script)
      : script_(std::move(script)) {}
  support::Result<rtp::Decoded> Decode(const rtp::Packet&) override {
    // A call beyond the script becomes an ordinary error instead of a read past the end, so an
    // unexpected extra call shows up in the test's expectations.
    if (calls >= script_.size()) return support::Fail("script ended");
    return script_[calls++];
  }
  // Both the position in the script and, for the tests, the number of packets that got this far.
  size_t calls = 0;

 private:
  std::vector<support::Result<rtp::Decoded>> script_;
};

::rtsp::RTPPacket Packet(uint32_t ts) {
  ::rtsp::RTPPacket p;
  p.PayloadType = 96;
  p.Timestamp = ts;
  p.Marker = true;
  return p;
}

// The clips are made in this size and the pictures checked against it; kSize becomes "160x120".
constexpr int kWidth = 160;
constexpr int kHeight = 120;
const std::string kSize = std::to_string(kWidth) + "x" + std::to_string(kHeight);

// Three frames per codec made with the ffmpeg command line; only the first is a key frame.
struct Clips {
  std::vector<Unit> H265;
  std::vector<Unit> Av1;
  std::vector<Bytes> Vp8;
  std::vector<Bytes> Vp9;
  Bytes Jpeg;
};

// Encodes three frames and returns one element per IVF frame. Any failure gives an empty list,
// which the size checks in SetUp report. The file is named after the encoder, so calls sharing a
// directory do not overwrite each other.
std::vector<Bytes> ivfFrames(const decode::test::TempDir& dir, const std::string& encoder,
                             const std::string& options) {
  const auto out = dir.Path() / (encoder + ".ivf");
  auto st =
      decode::test::RunFFmpeg("-f lavfi -i testsrc2=size=" + kSize + ":rate=25 -frames:v 3 -c:v " +
                              encoder + " " + options + " -f ivf " + out.string());
  if (!st) return {};
  auto bytes = decode::test::ReadFile(out);
  if (!bytes) return {};
  auto frames = decode::test::ReadIVFFrames(*bytes);
  return frames ? *frames : std::vector<Bytes>{};
}

// Null means that an encoder is missing and the tests are skipped. A clip that fails although its
// encoder exists stays empty instead, and makes SetUp fail.
std::unique_ptr<Clips> makeClips() {
  for (const char* e : {"libx265", "libaom-av1", "libvpx", "libvpx-vp9", "mjpeg"}) {
    if (!decode::test::HaveEncoder(e)) return nullptr;
  }
  decode::test::TempDir dir;
  auto clips = std::make_unique<Clips>();
  const auto hevc = dir.Path() / "clip.hevc";
  // Without B-frames the coded order is the display order, so each access unit can give its own
  // picture at once.
  if (decode::test::RunFFmpeg("-f lavfi -i testsrc2=size=" + kSize +
                              ":rate=25 -frames:v 3 -c:v libx265 -preset ultrafast"
                              " -x265-params log-level=none:bframes=0 -f hevc " +
                              hevc.string())) {
    if (auto bytes = decode::test::ReadFile(hevc)) {
      clips->H265 = decode::test::SplitH265AccessUnits(*bytes);
    }
  }
  for (const Bytes& tu :
       ivfFrames(dir, "libaom-av1", "-usage realtime -cpu-used 8 -lag-in-frames 0")) {
    // The OBUs of an IVF temporal unit are brought into the form they have after RTP
    // depacketising. A unit that cannot be converted is left out and then missed by the count of
    // three.
    auto obus = decode::test::RTPStyleOBUs(tu);
    if (obus) clips->Av1.push_back(*obus);
  }
  const std::string vpx = "-deadline realtime -cpu-used 8 -lag-in-frames 0";
  clips->Vp8 = ivfFrames(dir, "libvpx", vpx);
  clips->Vp9 = ivfFrames(dir, "libvpx-vp9", vpx);
  const auto jpeg = dir.Path() / "image.jpg";
  if (decode::test::RunFFmpeg("-f lavfi -i testsrc2=size=" + kSize +
                              " -frames:v 1 -pix_fmt yuvj420p -c:v mjpeg -f image2 " +
                              jpeg.string())) {
    if (auto bytes = decode::test::ReadFile(jpeg)) clips->Jpeg = *bytes;
  }
  return clips;
}

// A fatal assertion leaves only this helper, not the calling test, so a test goes on with its next
// step after a failure here.
void expectPicture(const support::Result<Timed<Picture>>& got, int64_t pts) {
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Pts, pts);
  ASSERT_TRUE(got->Value.has_value());
  EXPECT_EQ(got->Value->Rect.Max.X, kWidth);
  EXPECT_EQ(got->Value->Rect.Max.Y, kHeight);
  // Four bytes per RGBA pixel and no padding: 160 * 4 = 640.
  EXPECT_EQ(got->Value->Stride, kWidth * 4);
}

// The time must be 0 and not that of the packet, which is why the tests use packets with a nonzero
// timestamp.
void expectSkipped(const support::Result<Timed<Picture>>& got) {
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Pts, 0);
  EXPECT_FALSE(got->Value.has_value());
}

void expectError(const support::Result<Timed<Picture>>& got, const support::Error& want) {
  ASSERT_FALSE(got);
  // Is() also accepts the wanted error inside a wrapped one; comparing the text as well requires
  // it to come back bare.
  EXPECT_TRUE(got.error().Is(want)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), want.Text());
}

class PictureTest : public testing::Test {
 protected:
  // Runs once before the first test, so the costly encoding is shared by all of them.
  static void SetUpTestSuite() {
    decode::QuietFFmpegLog();
    clips_ = makeClips();
  }
  static void TearDownTestSuite() { clips_.reset(); }
  void SetUp() override {
    // Must come before the size checks, which read through the pointer. Skipping in SetUp also
    // keeps the test body from running.
    if (!clips_) GTEST_SKIP() << "ffmpeg lacks an encoder";
    ASSERT_EQ(clips_->H265.size(), 3u);
    ASSERT_EQ(clips_->Av1.size(), 3u);
    ASSERT_EQ(clips_->Vp8.size(), 3u);
    ASSERT_EQ(clips_->Vp9.size(), 3u);
    ASSERT_FALSE(clips_->Jpeg.empty());
  }

  static std::unique_ptr<Clips> clips_;
  FakeTimer timer_;
  ::rtsp::Media media_;
};

// The static member is only declared in the class and needs this one definition.
std::unique_ptr<Clips> PictureTest::clips_;

// The steps before decoding are the same for all five operations. The decoders are never
// opened: reaching one would fail the case.
TEST_F(PictureTest, TimingAndDepacketiserConditions) {
  decode::H265Decoder h265;
  decode::JPEGDecoder jpeg;
  decode::VPDecoder vp8(decode::VPCodec::kVP8), vp9(decode::VPCodec::kVP9);
  decode::AV1Decoder av1;
  using Call = std::function<support::Result<Timed<Picture>>(PacketTimer&, rtp::Depacketizer&)>;
  const ::rtsp::RTPPacket pkt = Packet(3000);
  // The lambdas hide the differing parameters, so one loop can drive the five operations. H.265
  // and AV1 get a false flag, which changes nothing because no case here reaches the gate.
  const std::vector<std::pair<std::string, Call>> ops = {
      {"H265", [&](auto& c, auto& d) { return ProcessH265RGBA(c, media_, d, h265, pkt, false); }},
      {"MJPEG", [&](auto& c, auto& d) { return ProcessMJPEGRGBA(c, media_, d, jpeg, pkt); }},
      {"VP8", [&](auto& c, auto& d) { return ProcessVP8RGBA(c, media_, d, vp8, pkt); }},
      {"VP9", [&](auto& c, auto& d) { return ProcessVP9RGBA(c, media_, d, vp9, pkt); }},
      {"AV1", [&](auto& c, auto& d) { return ProcessAV1(c, media_, d, pkt, av1, false); }},
  };
  const support::Error broken("broken payload");
  for (const auto& [name, call] : ops) {
    SCOPED_TRACE(name);
    {
      // The script holds a unit, so the only thing that can stop the call is the timer.
      ScriptedDepacketizer dec({rtp::Unit{}});
      timer_.ready = false;
      expectError(call(timer_, dec), ErrWaitingForTimestamp());
      EXPECT_EQ(dec.calls, 0u);  // the packet never reached the depacketiser
      // The timer is shared by the whole loop, so it has to be ready again for the cases below.
      timer_.ready = true;
    }
    for (rtp::NoUnit benign : {rtp::NoUnit::kNeedMorePackets, rtp::NoUnit::kNonStartingFragment}) {
      ScriptedDepacketizer dec({benign});
      expectSkipped(call(timer_, dec));
    }
    // A real depacketiser error must surface with a prefix and still be recognisable as the
    // original one, unlike the two benign conditions above.
    ScriptedDepacketizer dec({support::Fail(broken)});
    auto got = call(timer_, dec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "decoding RTP packet error: broken payload");
    EXPECT_TRUE(got.error().Is(broken));
  }
}

TEST_F(PictureTest, H265GateLetsOnlyRandomAccessPicturesReachTheDecoder) {
  // NAL unit headers (H.265 7.3.1.2): type in bits 1-6 of the first byte, layer 0, TID 1.
  auto nal = [](uint8_t type) { return Bytes{static_cast<uint8_t>(type << 1), 0x01, 0xaf}; };
  struct Case {
    std::string Name;
    Unit Au;
    bool Decoded;
  };
  // The third case puts an empty NAL unit first to exercise the length check, and the last hides a
  // CRA behind two others to show that the scan goes on to the end.
  const std::vector<Case> cases = {
      {"trailing picture", {nal(1)}, false},
      {"BLA is not in the set", {nal(16)}, false},
      {"empty NAL unit", {Bytes{}, nal(1)}, false},
      {"parameter sets only", {nal(32), nal(33), nal(34)}, false},
      {"IDR with leading pictures", {nal(19)}, true},
      {"IDR without leading pictures", {nal(20)}, true},
      {"CRA after other NAL units", {nal(35), Bytes{}, nal(21)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Never opened: a call to it fails, so an error tells the unit got past the gate.
    decode::H265Decoder unopened;
    ScriptedDepacketizer dec({c.Au});
    auto got = ProcessH265RGBA(timer_, media_, dec, unopened, Packet(9000), false);
    if (c.Decoded) {
      expectError(got, ErrConvertRGBA());
    } else {
      expectSkipped(got);
    }
  }
}

TEST_F(PictureTest, H265DecodesRandomAccessUnitsAndLaterOnesOnceTheFlagIsSet) {
  decode::H265Decoder h265;
  ASSERT_TRUE(h265.Initialize());
  // The second unit is scripted twice: first it is held back with the flag false, then the same
  // bytes decode with the flag true, so only the flag makes the difference.
  ScriptedDepacketizer dec({clips_->H265[0], clips_->H265[1], clips_->H265[1]});
  expectPicture(ProcessH265RGBA(timer_, media_, dec, h265, Packet(3000), false), 3000);
  expectSkipped(ProcessH265RGBA(timer_, media_, dec, h265, Packet(6600), false));
  expectPicture(ProcessH265RGBA(timer_, media_, dec, h265, Packet(6600), true), 6600);
  h265.Close();
}

TEST_F(PictureTest, AV1WaitsForASequenceHeaderUnlessTheFlagIsSet) {
  decode::AV1Decoder av1;
  ASSERT_TRUE(av1.Initialize());
  // Without the flag, the empty unit and the second frame are refused, the key frame decodes, and
  // the second frame is refused again. The flag then lets the third frame through, which decodes
  // although the decoder was not given the second.
  ScriptedDepacketizer dec(
      {Unit{}, clips_->Av1[1], clips_->Av1[0], clips_->Av1[1], clips_->Av1[2]});
  expectError(ProcessAV1(timer_, media_, dec, Packet(1), av1, false), ErrWaitingForRandomAccess());
  expectError(ProcessAV1(timer_, media_, dec, Packet(2), av1, false), ErrWaitingForRandomAccess());
  expectPicture(ProcessAV1(timer_, media_, dec, Packet(3600), av1, false), 3600);
  expectError(ProcessAV1(timer_, media_, dec, Packet(7200), av1, false),
              ErrWaitingForRandomAccess());
  expectPicture(ProcessAV1(timer_, media_, dec, Packet(10800), av1, true), 10800);
  av1.Close();
}

TEST_F(PictureTest, VPFramesDecodeAndRefusedOnesGiveNoFrame) {
  struct Case {
    std::string Name;
    decode::VPCodec Codec;
    const std::vector<Bytes>* Frames;
  };
  for (const Case& c : {Case{"VP8", decode::VPCodec::kVP8, &clips_->Vp8},
                        Case{"VP9", decode::VPCodec::kVP9, &clips_->Vp9}}) {
    SCOPED_TRACE(c.Name);
    // Both operations have the same signature, so a single function pointer can stand for either.
    auto process = c.Codec == decode::VPCodec::kVP8 ? ProcessVP8RGBA : ProcessVP9RGBA;
    decode::VPDecoder unopened(c.Codec);
    // An unopened decoder reports a failure, which becomes the conversion error; below, an opened
    // one takes bad data without a picture, which becomes frame not found.
    ScriptedDepacketizer first({rtp::Unit{(*c.Frames)[0]}});
    expectError(process(timer_, media_, first, unopened, Packet(1)), ErrConvertRGBA());

    decode::VPDecoder vp(c.Codec);
    ASSERT_TRUE(vp.Initialize());
    // After two good frames come 64 bytes of 0xff and a unit without any element, which reaches
    // the decoder as an empty span.
    ScriptedDepacketizer dec({rtp::Unit{(*c.Frames)[0]}, rtp::Unit{(*c.Frames)[1]},
                              rtp::Unit{Bytes(64, 0xff)}, rtp::Unit{}});
    expectPicture(process(timer_, media_, dec, vp, Packet(3000)), 3000);
    expectPicture(process(timer_, media_, dec, vp, Packet(6600)), 6600);
    expectError(process(timer_, media_, dec, vp, Packet(10200)), ErrFrameNotFound());
    expectError(process(timer_, media_, dec, vp, Packet(13800)), ErrFrameNotFound());
    vp.Close();
  }
}

TEST_F(PictureTest, MJPEGDecodesWholeImagesAndRefusesCorruptOnes) {
  // This decoder has no Initialize step in the test, unlike the others.
  decode::JPEGDecoder jpeg;
  Bytes truncated(clips_->Jpeg.begin(), clips_->Jpeg.begin() + clips_->Jpeg.size() / 2);
  Bytes garbled = clips_->Jpeg;
  garbled.resize(garbled.size() - 2);  // without the EOI marker
  ScriptedDepacketizer dec({rtp::Unit{clips_->Jpeg}, rtp::Unit{truncated}, rtp::Unit{garbled},
                            rtp::Unit{Bytes{}}, rtp::Unit{}});
  expectPicture(ProcessMJPEGRGBA(timer_, media_, dec, jpeg, Packet(90000)), 90000);
  // The four rounds use up the rest of the script: half an image, one without its end marker, an
  // empty frame and a unit without elements. The last two look the same to the decoder.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    expectError(ProcessMJPEGRGBA(timer_, media_, dec, jpeg, Packet(180000)), ErrConvertRGBA());
  }
}

}  // namespace
}  // namespace writer::ingest::formats
