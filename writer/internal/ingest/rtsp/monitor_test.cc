// Monitor-only sessions, whole: GStreamer's RTSP server for every codec it can packetise, the
// scripted fake server with AV1 packets made here for the one it cannot.
#include "writer/internal/ingest/rtsp/monitor.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "media/av1/obu.h"
#include "support/testing/subprocess.h"
#include "tests/support/fake_rtsp_server.h"
#include "tests/support/test_camera.h"
#include "writer/internal/ingest/decode/decode_testing.h"
#include "writer/internal/ingest/decode/ffmpeg_decoder.h"
#include "writer/internal/ingest/rtsp/rtsp.h"
#include "writer/internal/ingest/rtsp/session_testing.h"

namespace writer::ingest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::WaitFor;

std::string CameraLogs(const std::string& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".log") text += ReadFile(e.path());
  }
  return text;
}

// The "PTS" values of the records with message, in order.
std::vector<int64_t> PTSOf(const std::string& logs, const std::string& message) {
  std::vector<int64_t> out;
  // Messages are plain words and a colon: nothing in them needs escaping.
  const std::regex record(message + "\t\\{\"PTS\": \"(-?[0-9]+)\"\\}");
  for (auto it = std::sregex_iterator(logs.begin(), logs.end(), record);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoll((*it)[1]));
  }
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// How often a record with this message and these fields happened: its lines, plus the counts of
// the lines that tell its repeats ("<message> (repeated N times)\t<fields>").
size_t Occurrences(const std::string& text, const std::string& message, const std::string& fields) {
  size_t n = Count(text, message + "\t" + fields);
  std::regex repeated(message + R"( \(repeated (\d+) times\)\t)");
  for (std::sregex_iterator it(text.begin(), text.end(), repeated), end; it != end; ++it) {
    if (text.compare(it->position() + it->length(), fields.size(), fields) == 0) {
      n += std::stoul((*it)[1]);
    }
  }
  return n;
}

class MonitorTest : public test::SessionFixture {
 protected:
  static void SetUpTestSuite() { decode::QuietFFmpegLog(); }
  std::future<support::Status> Run(const std::string& link) { return SessionFixture::Run(link, 1); }
  size_t Restarts() { return SessionFixture::Restarts().size(); }
};

struct Row {
  std::string Name;
  std::string Video;
  std::string Audio;
  std::string Success;
  bool SkipsLogged = false;  // packets skipped without an error are logged too, at time 0
};

class MonitorRowTest : public MonitorTest, public testing::WithParamInterface<Row> {};

TEST_P(MonitorRowTest, LogsEachUnitWithItsTime) {
  const Row& row = GetParam();
  tests::TestCameraOptions opt;
  opt.Video = row.Video;
  opt.Audio = row.Audio;
  auto camera = tests::TestCamera::Start(opt);
  ASSERT_TRUE(camera) << camera.error().Text();
  auto result = Run((*camera)->URL());
  // A time past the origin: a unit after the first was unpacked (and decoded) too. For H.265
  // only random-access pictures carry their time, so this also proves one was decoded.
  auto timed = [&] {
    for (int64_t pts : PTSOf(CameraLogs(CameraDir("test")), row.Success)) {
      if (pts > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(timed, 20s)) << CameraLogs(CameraDir("test"));
  camera->reset();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(Restarts(), 1u);
  std::string logs = CameraLogs(CameraDir("test"));
  EXPECT_NE(logs.find("start recording"), std::string::npos);
  if (row.SkipsLogged) {
    // Beyond the origin's: the access units between two random-access pictures.
    auto times = PTSOf(logs, row.Success);
    EXPECT_GE(std::count(times.begin(), times.end(), 0), 2) << logs;
  }
  EXPECT_EQ(logs.find("create decoder error:"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("init decoder error:"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorRowTest,
                         testing::Values(Row{"H265", "h265", "none", "decoded image:", true},
                                         Row{"VP8", "vp8", "none", "decoded image:"},
                                         Row{"VP9", "vp9", "none", "decoded image:"},
                                         Row{"MJPEG", "mjpeg", "none", "decoded image:"},
                                         Row{"AAC", "none", "aac", "received access unit:"},
                                         Row{"OPUS", "none", "opus", "received OPUS packet:"},
                                         Row{"G711", "none", "pcmu", "decoded audio samples:"},
                                         Row{"L16", "none", "l16", "decoded audio samples:"}),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.Name; });

using Bytes = std::vector<uint8_t>;

void appendLeb128(Bytes& out, size_t v) {
  const size_t at = out.size();
  out.resize(at + av1::Leb128Size(v));
  av1::WriteLeb128(v, std::span(out).subspan(at));
}

// One temporal unit in one packet (AV1 RTP payload format 4.4): an aggregation header with
// W = 0, so every OBU element carries its LEB128 length; N marks a new coded video sequence.
Bytes AV1Payload(const decode::test::Unit& tu, bool newSequence) {
  Bytes p = {static_cast<uint8_t>(newSequence ? 0x08 : 0x00)};
  for (const Bytes& obu : tu) {
    appendLeb128(p, obu.size());
    p.insert(p.end(), obu.begin(), obu.end());
  }
  return p;
}

// Key frames at 0 and 5 of ten temporal units.
support::Result<std::vector<decode::test::Unit>> AV1Clip() {
  decode::test::TempDir dir;
  const auto out = dir.Path() / "clip.ivf";
  auto st = decode::test::RunFFmpeg(
      "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 10 -c:v libaom-av1 -usage realtime"
      " -cpu-used 8 -lag-in-frames 0 -g 5 -keyint_min 5 -f ivf " +
      out.string());
  if (!st) return support::Fail(st.error());
  auto bytes = decode::test::ReadFile(out);
  if (!bytes) return support::Fail(bytes.error());
  auto frames = decode::test::ReadIVFFrames(*bytes);
  if (!frames) return support::Fail(frames.error());
  std::vector<decode::test::Unit> tus;
  for (const Bytes& f : *frames) {
    auto tu = decode::test::RTPStyleOBUs(f);
    if (!tu) return support::Fail(tu.error());
    tus.push_back(std::move(*tu));
  }
  return tus;
}

TEST_F(MonitorTest, AV1DecodesOnlyTemporalUnitsWithASequenceHeader) {
  if (!decode::test::HaveEncoder("libaom-av1")) GTEST_SKIP() << "ffmpeg has no libaom-av1";
  auto clip = AV1Clip();
  ASSERT_TRUE(clip) << clip.error().Text();
  ASSERT_EQ(clip->size(), 10u);
  // The packets follow the PLAY answer on the connection: the client delivers from then on.
  std::string packets;
  constexpr uint32_t kStep = 3600;  // 90 kHz at 25 frames per second
  for (size_t i = 0; i < clip->size(); ++i) {
    Bytes payload = AV1Payload((*clip)[i], i % 5 == 0);
    ASSERT_LT(payload.size(), 60000u);  // one interleaved frame
    auto rtp =
        tests::MakeRTP(96, static_cast<uint16_t>(100 + i), 7000 + kStep * i, 0x5eed, true, payload);
    packets += tests::Interleaved(0, rtp);
  }
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    if (req.Method == "DESCRIBE") {
      return tests::Respond(req, 200, "OK", {"Content-Type: application/sdp"},
                            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=av1\r\nt=0 0\r\n"
                            "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 speex/8000\r\n"
                            "a=control:trackID=0\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 AV1/90000\r\n"
                            "a=control:trackID=1\r\n");
    }
    auto reply = tests::StandardCamera(req);
    if (req.Method == "PLAY") reply.Bytes += packets;
    return reply;
  });
  ASSERT_TRUE(server) << server.error().Text();
  Env().Client.Transport = rtsp::Transport::TCP;
  auto result = Run((*server)->URL("/av1cam"));

  // Told once, then (repeated errors being told once a second) with the count of the others.
  auto waiting = [](const std::string& logs) {
    return Occurrences(
        logs, "process packet error:", "{\"error\": \"waiting for a random access unit\\n\"}");
  };
  auto logs = [&] { return CameraLogs(CameraDir("av1cam")); };
  EXPECT_TRUE(
      WaitFor([&] { return PTSOf(logs(), "decoded image:").size() + waiting(logs()) >= 10; }, 20s))
      << logs();
  // Only the media of the chosen format is set up.
  std::vector<std::string> setups;
  for (const auto& r : (*server)->Requests()) {
    if (r.Method == "SETUP") setups.push_back(r.URI.substr(r.URI.rfind('/') + 1));
  }
  EXPECT_EQ(setups, std::vector<std::string>{"trackID=1"});
  server->reset();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // Every unit after the first key frame, also the ones it predicts, is refused: the
  // random-access flag is never set.
  EXPECT_EQ(PTSOf(logs(), "decoded image:"), (std::vector<int64_t>{0, 5 * kStep})) << logs();
  EXPECT_EQ(waiting(logs()), 8u) << logs();
}

struct Refusal {
  std::string Name;
  std::string Media;  // one SDP media section
  bool RefuseSetup = false;
  std::string Record;
  bool Restarted = false;  // a refused SETUP is tried again, a stream we can't unpack is not
};

class MonitorRefusalTest : public MonitorTest, public testing::WithParamInterface<Refusal> {};

TEST_P(MonitorRefusalTest, EndsTheSessionWithTheRecord) {
  const Refusal& c = GetParam();
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    if (req.Method == "DESCRIBE") {
      return tests::Respond(req, 200, "OK", {"Content-Type: application/sdp"},
                            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n" + c.Media);
    }
    if (req.Method == "SETUP" && c.RefuseSetup)
      return tests::Respond(req, 500, "Internal Server Error");
    return tests::StandardCamera(req);
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto result = Run((*server)->URL("/cam"));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  std::string logs = CameraLogs(CameraDir("cam"));
  EXPECT_NE(logs.find(c.Record + "\t{\"error\": "), std::string::npos) << logs;
  EXPECT_EQ(Restarts(), c.Restarted ? 1u : 0u);
  size_t setups = 0, plays = 0;
  for (const auto& r : (*server)->Requests()) {
    setups += r.Method == "SETUP";
    plays += r.Method == "PLAY";
  }
  EXPECT_EQ(setups, c.RefuseSetup ? 1u : 0u);
  EXPECT_EQ(plays, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MonitorRefusalTest,
    testing::Values(
        // Decoding order numbers in the packets: the H.265 depacketiser refuses them.
        Refusal{"H265WithDecodingOrderNumbers",
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                "a=fmtp:96 sprop-max-don-diff=2\r\na=control:trackID=1\r\n",
                false, "create decoder error:", false},
        Refusal{"RefusedSetup",
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:trackID=1\r\n", true,
                "setup media error:", true}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.Name; });

}  // namespace
}  // namespace writer::ingest
