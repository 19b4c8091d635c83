// Monitor-only sessions, whole: GStreamer's RTSP server for every codec it can packetise, the
// scripted fake server with AV1 packets made here for the one it cannot.
#include "writer/internal/ingest/session/monitor.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "media/av1/obu.h"
#include "support/event/loop.h"
#include "support/event/strand.h"
#include "support/log/capture_testing.h"
#include "support/testing/subprocess.h"
#include "tests/support/fake_rtsp_server.h"
#include "tests/support/test_camera.h"
#include "writer/internal/ingest/decode/decode_testing.h"
#include "writer/internal/ingest/decode/ffmpeg_decoder.h"
#include "writer/internal/ingest/session/rtsp.h"
#include "writer/internal/ingest/session/session_testing.h"

namespace writer::ingest::session {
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
  // A time past the origin: a unit after the first was unpacked (and decoded) too.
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
  EXPECT_EQ(logs.find("create decoder error:"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("init decoder error:"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorRowTest,
                         // H.265 is recorded: the session test covers it.
                         testing::Values(Row{"VP8", "vp8", "none", "decoded image:"},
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
  settings_.Client.Transport = rtsp::Transport::TCP;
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
        // A negative decoding order number difference: the H.265 depacketiser refuses it.
        Refusal{"H265WithNegativeDonDiff",
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                "a=fmtp:96 sprop-max-don-diff=-1\r\na=control:trackID=1\r\n",
                false, "create decoder error:", false},
        Refusal{"RefusedSetup",
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:trackID=1\r\n", true,
                "setup media error:", true}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.Name; });

// A packet whose spans lie in buf: a 12-byte header, a 4-byte extension, then payload bytes.
::rtsp::RTPPacket InBuffer(std::vector<uint8_t>& buf, uint16_t seq, size_t payload) {
  buf.assign(16 + payload, 0);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(seq + i);
  rtsp::RTPPacket p;
  p.SequenceNumber = seq;
  p.Raw = buf;
  p.ExtensionData = std::span<const uint8_t>(buf).subspan(12, 4);
  p.Payload = std::span<const uint8_t>(buf).subspan(16);
  return p;
}

TEST(PacketBacklogTest, KeepsItsOwnCopyOfEveryPart) {
  PacketBacklog b({});
  std::vector<uint8_t> buf;
  rtsp::RTPPacket inRaw = InBuffer(buf, 7, 100);
  const std::vector<uint8_t> want = buf;
  ASSERT_EQ(b.Push(inRaw, 42, {}), 0u);
  // A payload from elsewhere than the packet as received (none received): copied too.
  std::vector<uint8_t> loose = {1, 2, 3};
  rtsp::RTPPacket alone;
  alone.SequenceNumber = 8;
  alone.Payload = loose;
  ASSERT_EQ(b.Push(alone, std::nullopt, {}), 0u);
  std::ranges::fill(buf, 0xee);  // the receive buffer is reused by the next read
  std::ranges::fill(loose, 0xee);

  auto first = b.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Pts, 42);
  EXPECT_EQ(first->Packet.SequenceNumber, 7);
  EXPECT_TRUE(std::ranges::equal(first->Packet.Raw, want));
  EXPECT_TRUE(std::ranges::equal(first->Packet.ExtensionData, std::span(want).subspan(12, 4)));
  EXPECT_TRUE(std::ranges::equal(first->Packet.Payload, std::span(want).subspan(16)));
  EXPECT_EQ(first->Packet.Payload.data(), first->Packet.Raw.data() + 16);  // one copy
  auto second = b.Pop();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Pts);
  EXPECT_TRUE(std::ranges::equal(second->Packet.Payload, std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(second->Packet.Raw.empty());
  EXPECT_FALSE(b.Pop());
  EXPECT_EQ(b.Bytes(), 0u);
}

TEST(PacketBacklogTest, DropsTheOldestBeyondEitherBound) {
  using ms = std::chrono::milliseconds;
  struct Arrival {
    size_t Payload;
    ms At;
  };
  struct Case {
    std::string Name;
    size_t Packets;  // bytes bound in packets of 100 payload bytes; 0 for none
    ms Span;
    std::vector<Arrival> Arrivals;  // sequence numbers 1, 2, ...
    std::vector<size_t> Dropped;    // by each push
    std::vector<uint16_t> Left;
  };
  const std::vector<Case> cases = {
      {"WithinBoth",
       0,
       ms(2000),
       {{100, ms(0)}, {100, ms(1000)}, {100, ms(2000)}},
       {0, 0, 0},
       {1, 2, 3}},
      {"Bytes",
       2,
       ms(2000),
       {{100, ms(0)}, {100, ms(0)}, {100, ms(0)}, {100, ms(0)}},
       {0, 0, 1, 1},
       {3, 4}},
      {"BytesOfABigOne", 2, ms(2000), {{100, ms(0)}, {100, ms(0)}, {150, ms(0)}}, {0, 0, 2}, {3}},
      // The newest stays even when it alone is beyond the bound.
      {"NewestAlwaysKept", 1, ms(2000), {{100, ms(0)}, {5000, ms(0)}}, {0, 1}, {2}},
      {"Span",
       0,
       ms(2000),
       {{100, ms(0)}, {100, ms(500)}, {100, ms(2500)}, {100, ms(2600)}},
       {0, 0, 1, 1},
       {3, 4}},
      {"SpanToTheNewestOnly", 0, ms(0), {{100, ms(0)}, {100, ms(0)}, {100, ms(1)}}, {0, 0, 2}, {3}},
  };
  // What one packet of 100 payload bytes costs.
  std::vector<uint8_t> buf;
  size_t unit = 0;
  {
    PacketBacklog probe({});
    (void)probe.Push(InBuffer(buf, 0, 100), 0, {});
    unit = probe.Bytes();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BacklogLimits l;
    if (c.Packets > 0) l.Bytes = c.Packets * unit;
    l.Span = c.Span;
    PacketBacklog b(l);
    std::vector<size_t> dropped;
    uint16_t seq = 1;
    for (const Arrival& a : c.Arrivals) {
      dropped.push_back(
          b.Push(InBuffer(buf, seq, a.Payload), seq, support::Clock::MonoPoint(a.At)));
      ++seq;
    }
    EXPECT_EQ(dropped, c.Dropped);
    EXPECT_EQ(b.Size(), c.Left.size());
    std::vector<uint16_t> left;
    while (auto e = b.Pop()) {
      left.push_back(e->Packet.SequenceNumber);
      EXPECT_EQ(e->Pts, e->Packet.SequenceNumber);
    }
    EXPECT_EQ(left, c.Left);
    EXPECT_EQ(b.Bytes(), 0u);
  }
}

constexpr uint16_t kFirstSeq = 500;
constexpr uint32_t kSamples = 160;  // 20 ms at 8 kHz

// Interleaved PCMU packets (RFC 3551 section 4.5.14), one per 20 ms of samples, the first
// numbered first.
std::string G711Packets(int first, int count) {
  std::string out;
  const std::vector<uint8_t> payload(kSamples, 0xff);
  for (int i = first; i < first + count; ++i) {
    auto rtp = tests::MakeRTP(0, static_cast<uint16_t>(kFirstSeq + i),
                              9000 + kSamples * static_cast<uint32_t>(i), 0xca11, false, payload);
    out += tests::Interleaved(0, rtp);
  }
  return out;
}

// A PCMU camera that sends packets right after its PLAY answer.
support::Result<std::unique_ptr<tests::FakeRTSPServer>> G711Camera(int packets) {
  return tests::FakeRTSPServer::Start([burst = G711Packets(0, packets)](const rtsp::Request& req) {
    if (req.Method == "DESCRIBE") {
      return tests::Respond(req, 200, "OK", {"Content-Type: application/sdp"},
                            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=pcmu\r\nt=0 0\r\n"
                            "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=control:trackID=0\r\n");
    }
    auto reply = tests::StandardCamera(req);
    if (req.Method == "PLAY") reply.Bytes += burst;
    return reply;
  });
}

// The PTS of packets first to first + count - 1: a step of one packet's samples (the PCMU
// clock is the samples' rate) from the first the client saw.
std::vector<int64_t> G711Times(size_t first, size_t count) {
  std::vector<int64_t> out;
  for (size_t i = first; i < first + count; ++i) out.push_back(static_cast<int64_t>(i * kSamples));
  return out;
}

constexpr std::string_view kDropped = "decode backlog full, oldest packets dropped:";

// One monitored G711 stream driven by hand: its own loop, a decode pool of one thread that the
// test can hold busy (another camera's long decode) and a clock that moves only when told, so
// that what waits, what is dropped and when it is told do not depend on timing.
class HandDriven {
 public:
  ~HandDriven() {
    release_.Open();
    if (client_) client_->Close();
    monitor_.reset();
  }

  support::Status Start(int packets, bool onLoop, const BacklogLimits& limits) {
    rtsp::ClientSettings settings;
    settings.Transport = rtsp::Transport::TCP;
    settings.Loop = onLoop ? &loop_ : nullptr;
    client_.emplace(settings);
    auto server = G711Camera(packets);
    if (!server) return support::Fail(server.error());
    server_ = std::move(*server);
    if (auto st = client_->Start("rtsp", "127.0.0.1:" + std::to_string(server_->Port())); !st) {
      return st;
    }
    auto url = rtsp::ParseURL(server_->URL("/pcmu"));
    if (!url) return support::Fail(url.error());
    auto described = client_->Describe(*url);
    if (!described) return support::Fail(described.error());
    described_ = std::move(*described);
    MonitorContext ctx{FormatPair::kG711, *client_, described_->Desc,
                       support::log::test::CaptureLogger(sink_)};
    ctx.Loop = onLoop ? &loop_ : nullptr;
    ctx.Decoders = &pool_;
    ctx.Clock = &clock_;
    ctx.Backlog = limits;
    auto monitor = StartMonitor(ctx);
    if (!monitor) return support::Fail(monitor.error());
    monitor_ = std::move(*monitor);
    return client_->Play();
  }
  // Holds the decode thread until Resume.
  void Stall() {
    release_.Close();
    busy_.Post([this] { release_.Wait(); });
  }
  void Resume() { release_.Open(); }
  // Once true, every packet up to the total is in the monitor's hands: counted by the client,
  // then its handler's pass ended.
  bool Delivered(uint64_t total) {
    if (!WaitFor([&] { return client_->Reception().Expected >= total; }, 20s)) return false;
    std::promise<void> passed;
    loop_.Post([&] { passed.set_value(); });
    return passed.get_future().wait_for(20s) == std::future_status::ready;
  }
  // Once true, what the decode pool had to run has run.
  bool Drained() {
    std::promise<void> idle;
    busy_.Post([&] { idle.set_value(); });
    return idle.get_future().wait_for(20s) == std::future_status::ready;
  }
  void Release() {
    if (client_) client_->Close();
    monitor_.reset();
  }
  // The cost of one packet of the stream in the backlog.
  static size_t PacketCost() {
    std::vector<uint8_t> raw(12 + kSamples);
    rtsp::RTPPacket one;
    one.Raw = raw;
    one.Payload = std::span<const uint8_t>(raw).subspan(12);
    PacketBacklog probe({});
    (void)probe.Push(one, 0, {});
    return probe.Bytes();
  }

  std::vector<int64_t> Decoded() const {
    std::vector<int64_t> out;
    const std::regex field(R"re(\{"PTS": "(-?[0-9]+)"\})re");
    for (const auto& r : sink_->Records()) {
      std::smatch m;
      if (r.Message == "decoded audio samples:" && std::regex_search(r.Fields, m, field)) {
        out.push_back(std::stoll(m[1]));
      }
    }
    return out;
  }
  // The counts of the drop warnings, in order.
  std::vector<uint64_t> DropsTold() const {
    std::vector<uint64_t> out;
    const std::regex field(R"re(\{"packets": "([0-9]+)"\})re");
    for (const auto& r : sink_->Records()) {
      std::smatch m;
      if (r.Message == kDropped && std::regex_search(r.Fields, m, field)) {
        out.push_back(std::stoull(m[1]));
      }
    }
    return out;
  }
  // The messages in order, decoded records and drop warnings only.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->Records()) {
      if (r.Message == kDropped || r.Message == "decoded audio samples:") {
        out.push_back(r.Message);
      }
    }
    return out;
  }
  std::string Logs() const { return sink_->Text(); }
  int Count(std::string_view message) const { return sink_->Count(message); }

  tests::FakeRTSPServer& Server() { return *server_; }
  support::ManualClock& Clock() { return clock_; }

 private:
  // Opens and closes again; waits are bounded.
  class Gate {
   public:
    void Open() { set(true); }
    void Close() { set(false); }
    bool Wait() {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, 20s, [&] { return open_; });
    }

   private:
    void set(bool open) {
      std::lock_guard lock(mu_);
      open_ = open;
      cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
  };

  std::shared_ptr<support::log::test::CaptureSink> sink_ =
      std::make_shared<support::log::test::CaptureSink>();
  support::event::Loop loop_;
  support::event::StrandPool pool_{1};
  support::ManualClock clock_{support::Clock::TimePoint{}};
  Gate release_;
  support::event::Strand busy_{pool_};
  std::unique_ptr<tests::FakeRTSPServer> server_;
  std::optional<rtsp::Client> client_;  // made by Start, reading on loop_ or on its own tasks
  std::optional<rtsp::DescribeResult> described_;  // outlives the client's handlers
  std::unique_ptr<Monitor> monitor_;
};

struct Backlogged {
  std::string Name;
  bool OnLoop = true;
  bool Stalled = false;  // the decode thread is busy until every packet is in
  size_t Bound = 0;      // in packets; 0 for the default
  bool Release = false;  // the monitor is released while its packets still wait
  size_t Decoded = 0;    // the newest ones, in order
  std::vector<uint64_t> Dropped;
};

class MonitorBacklogTest : public testing::TestWithParam<Backlogged> {
 protected:
  static void SetUpTestSuite() { decode::QuietFFmpegLog(); }
};

TEST_P(MonitorBacklogTest, DecodesInArrivalOrderWithinTheBound) {
  const Backlogged& c = GetParam();
  constexpr int kPackets = 200;
  HandDriven h;
  BacklogLimits limits;
  if (c.Bound > 0) limits.Bytes = c.Bound * HandDriven::PacketCost();
  if (c.Stalled) h.Stall();
  ASSERT_TRUE(h.Start(kPackets, c.OnLoop, limits));
  ASSERT_TRUE(h.Delivered(kPackets));
  if (c.Release) h.Release();  // with its work queued behind the busy thread
  h.Resume();
  if (!c.Release) {
    EXPECT_TRUE(WaitFor([&] { return h.Decoded().size() >= c.Decoded; }, 20s)) << h.Logs();
  }
  ASSERT_TRUE(h.Drained());
  h.Release();
  EXPECT_EQ(h.Decoded(), G711Times(kPackets - c.Decoded, c.Decoded)) << h.Logs();
  EXPECT_EQ(h.DropsTold(), c.Dropped) << h.Logs();
  EXPECT_EQ(h.Count("process packet error:"), 0) << h.Logs();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorBacklogTest,
    testing::Values(Backlogged{"InOrder", true, false, 0, false, 200, {}},
                    Backlogged{"InOrderWhileStalled", true, true, 0, false, 200, {}},
                    Backlogged{"WithoutLoop", false, false, 0, false, 200, {}},
                    Backlogged{"OldestDropped", true, true, 10, false, 10, {190}},
                    Backlogged{"ReleasedWithWorkQueued", true, true, 0, true, 0, {}}),
    [](const testing::TestParamInfo<Backlogged>& info) { return info.param.Name; });

// The first drop is told at once, before the packets after the gap; later ones wait until a
// second has passed since, or are told when the monitor goes.
TEST(MonitorDropsTest, ToldAtMostOnceASecondWithTheirCount) {
  decode::QuietFFmpegLog();
  constexpr int kBurst = 100;
  constexpr size_t kBound = 10;
  HandDriven h;
  BacklogLimits limits;
  limits.Bytes = kBound * HandDriven::PacketCost();
  h.Stall();
  ASSERT_TRUE(h.Start(kBurst, true, limits));
  uint64_t sent = kBurst;
  // Each burst: the decode thread held while it arrives, then let go.
  auto burst = [&] {
    h.Stall();
    ASSERT_TRUE(h.Server().Send(G711Packets(static_cast<int>(sent), kBurst)));
    sent += kBurst;
    ASSERT_TRUE(h.Delivered(sent));
    h.Resume();
    ASSERT_TRUE(h.Drained());
  };
  ASSERT_TRUE(h.Delivered(sent));
  h.Resume();
  ASSERT_TRUE(h.Drained());
  EXPECT_EQ(h.DropsTold(), std::vector<uint64_t>{kBurst - kBound}) << h.Logs();
  burst();  // within the second: withheld
  EXPECT_EQ(h.DropsTold(), std::vector<uint64_t>{kBurst - kBound}) << h.Logs();
  h.Clock().Advance(1s);
  burst();  // the second has passed: told with the withheld ones
  EXPECT_EQ(h.DropsTold(), (std::vector<uint64_t>{90, 180})) << h.Logs();
  burst();  // withheld again, then told as the monitor goes
  h.Release();
  EXPECT_EQ(h.DropsTold(), (std::vector<uint64_t>{90, 180, 90})) << h.Logs();

  std::vector<std::string> want;
  const std::string decoded = "decoded audio samples:", dropped(kDropped);
  for (int b = 0; b < 4; ++b) {
    if (b == 0 || b == 2) want.push_back(dropped);
    want.insert(want.end(), kBound, decoded);
  }
  want.push_back(dropped);
  EXPECT_EQ(h.Messages(), want) << h.Logs();
  std::vector<int64_t> times;
  for (size_t b = 0; b < 4; ++b) {
    auto last = G711Times((b + 1) * kBurst - kBound, kBound);
    times.insert(times.end(), last.begin(), last.end());
  }
  EXPECT_EQ(h.Decoded(), times) << h.Logs();
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Sessions on the loop cost their control task and nothing per camera besides: reception is
// the loop's, decoding the shared pool's.
TEST_F(MonitorTest, ManySessionsShareTheLoopAndTheDecodePool) {
  constexpr int kCameras = 16;
  auto server = G711Camera(50);
  ASSERT_TRUE(server) << server.error().Text();
  settings_.Client.Transport = rtsp::Transport::TCP;
  const size_t before = ProcessThreads();
  std::vector<std::future<support::Status>> results;
  for (int i = 0; i < kCameras; ++i) {
    results.push_back(Run((*server)->URL("/cam" + std::to_string(i))));
  }
  auto playing = [&] {
    for (int i = 0; i < kCameras; ++i) {
      if (PTSOf(CameraLogs(CameraDir("cam" + std::to_string(i))), "decoded audio samples:")
              .empty()) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(playing, 30s));
  const size_t during = ProcessThreads();
  // Per camera its session's own task and its log file's cleaner; then the shared ones, if not
  // started yet: the decode pool, the client duties' workers, the loop and the repeat teller.
  // Reading on the client's own tasks adds two more per camera.
  EXPECT_LE(during, before + 2 * kCameras + static_cast<size_t>(Rt().Strands().MaxThreads()) +
                        rtsp::kDutyWorkers + 2);
  server->reset();
  for (auto& r : results) ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace writer::ingest::session
