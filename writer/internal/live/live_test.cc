// The live view end to end inside the process: access units of a real H.264 clip go into a hub,
// viewers read the stream over loopback HTTP, and the bytes they got are checked box by box and
// decoded by ffmpeg.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <cmath>

#include "media/h264/annexb.h"
#include "support/testing/subprocess.h"
#include "writer/internal/ingest/decode/aac_encoder.h"
#include "writer/internal/live/directory.h"
#include "writer/internal/live/live_testing.h"

namespace writer::live {
namespace {

using namespace std::chrono_literals;

// H.264 access units of a clip with key frames a second apart (B-frames when asked).
std::vector<rtp::Unit> makeClip(const std::string& dir, int frames, bool bframes,
                                const std::string& source = "testsrc=size=320x240",
                                const std::string& quality = "") {
  // Each call overwrites the same clip.h264, which does no harm to earlier clips because their
  // units are held in memory. When ffmpeg fails the result is empty, so callers check the size
  // before they use it.
  std::string out = dir + "/clip.h264";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + source + ":rate=25 -frames:v " +
                    std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -preset ultrafast " +
                    quality + " -g 25 -bf " +
                    (bframes ? "2 -x264-params aud=1:b-pyramid=none" : "0 -x264-params aud=1") +
                    " -f h264 " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string data = support::test::ReadFile(out);
  return h264::CopyAccessUnits(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The clip is encoded once for the whole suite, while the directory, the server and the stats are
// built anew for each test, so viewer and byte counters start from zero every time.
class Live : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(support::test::MakeTempDir("live"));
    // 75 frames at 25 a second make three seconds with key frames at units 0, 25 and 50; the
    // counts expected in the tests below rest on these numbers.
    clip_ = new std::vector<rtp::Unit>(makeClip(*dir_, 75, false));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete clip_;
  }
  void SetUp() override {
    // A failed encode shows up here as a fatal failure, which keeps the test body from running on
    // an empty clip.
    ASSERT_EQ(clip_->size(), 75u);
    // Port 0 lets the kernel pick a free port, which port() then reports to the viewers.
    auto s = Listen(directory_, "127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  // Name and resolution are set here to match the path the viewers ask for, so a caller fills in
  // only the sound and queue settings. The resolution is just a part of that path: the shared clip
  // is 320x240.
  std::shared_ptr<Hub> open(HubConfig cfg = {}) {
    cfg.Camera = "cam1";
    cfg.Resolution = "1920-1080";
    cfg.Stats = stats_;
    return directory_.Open(std::move(cfg));
  }
  // Feeds the clip's units from..to, 40 ms apart, arriving at a fixed wall clock.
  void feed(Hub& hub, const std::vector<rtp::Unit>& clip, size_t from, size_t to,
            int64_t loop = 0) {
    for (size_t i = from; i < to; ++i) {
      VideoUnit u;
      u.Nalus = std::make_shared<const rtp::Unit>(clip[i]);
      // At 90 kHz a 40 ms picture lasts 3600 ticks. The loop number carries time on across passes:
      // unit 0 of loop 1 in a 75-unit clip gets 75 * 3600 = 270000, right after unit 74 of loop 0
      // at 266400.
      u.Pts = (loop * static_cast<int64_t>(clip.size()) + static_cast<int64_t>(i)) * 3600;
      u.Arrived = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                  std::chrono::milliseconds(40 * i);
      hub.Video(u);
    }
  }
  int port() const { return server_->Port(0); }
  std::string save(const std::vector<uint8_t>& body, const std::string& name) {
    std::string path = *dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    return path;
  }

  static inline std::string* dir_ = nullptr;
  static inline std::vector<rtp::Unit>* clip_ = nullptr;
  std::shared_ptr<metrics::CameraStats> stats_ = std::make_shared<metrics::CameraStats>(
      std::make_shared<support::metrics::LabelledTable::Row>(metrics::kCameraColumns));
  Directory directory_;
  // Declared after directory_, so it is destroyed first and the directory it was given outlives
  // it.
  std::unique_ptr<support::http::Server> server_;
};

TEST_F(Live, ViewerGetsEveryAccessUnitAsAFragmentThatFfmpegDecodes) {
  auto hub = open();
  test::Viewer v(port(), "/live/cam1/1920-1080.mp4");
  // Feeding has to wait until the viewer is counted: one that joins later starts at the newest key
  // frame and would miss the units before it.
  ASSERT_TRUE(support::test::WaitFor([&] { return hub->Viewers() == 1; }, 2000ms));
  feed(*hub, *clip_, 0, clip_->size());
  hub->End();  // the session ended: the stream ends
  v.ReadToClose();
  EXPECT_EQ(v.Status(), 200);
  EXPECT_NE(v.Head().find("Content-Type: video/mp4\r\n"), std::string::npos);
  bool complete = false;
  auto body = v.Body(&complete);
  // True only when the zero-length last chunk came, which tells an orderly end from a connection
  // that was cut.
  EXPECT_TRUE(complete);
  test::Fragments f = test::Inspect(body);
  EXPECT_EQ(f.Error, "");
  EXPECT_TRUE(f.InitFirst);
  EXPECT_EQ(f.Count, 75);
  EXPECT_EQ(f.WithPrft, 75);
  EXPECT_TRUE(f.FirstSync);
  EXPECT_EQ(test::FfmpegErrors(save(body, "whole.mp4")), "");
  EXPECT_EQ(stats_->Value(metrics::kLiveViewers), 0);
  // Body() takes the chunk framing off, so equality here means that the counter holds media bytes
  // alone, without the HTTP head or chunk sizes.
  EXPECT_EQ(stats_->Value(metrics::kLiveSentBytes), static_cast<double>(body.size()));
}

TEST_F(Live, BFramesGetCompositionOffsetsAndDecode) {
  auto clip = makeClip(*dir_, 50, true);
  ASSERT_EQ(clip.size(), 50u);
  auto hub = open();
  test::Viewer v(port(), "/live/cam1/1920-1080.mp4");
  ASSERT_TRUE(support::test::WaitFor([&] { return hub->Viewers() == 1; }, 2000ms));
  // Presentation times as a camera sends them: in display order, units in decoding order.
  std::vector<int64_t> order;
  {
    // The clip's units come in decoding order; ffprobe gives each one's presentation time.
    std::string path = *dir_ + "/b.h264";
    // The same source goes through the same x264 settings into an mp4, because a raw .h264 file
    // carries no timestamps. ffprobe lists packets in decoding order, so line i of its output
    // belongs to unit i of the clip.
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
        "-frames:v 50 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -bf 2 "
        "-x264-params aud=1:b-pyramid=none -f mp4 " +
        path +
        ".mp4 && ffprobe -v error "
        "-select_streams v -show_entries packet=pts -of csv=p=0 " +
        path + ".mp4 > " + path + ".pts";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path + ".pts");
    for (std::string line; std::getline(in, line);) order.push_back(std::stoll(line));
  }
  ASSERT_EQ(order.size(), 50u);
  // The smallest time is searched for rather than taken from a fixed place, since with B-frames
  // the list is not in rising order.
  const int64_t first = *std::min_element(order.begin(), order.end());
  for (size_t i = 0; i < clip.size(); ++i) {
    VideoUnit u;
    u.Nalus = std::make_shared<const rtp::Unit>(clip[i]);
    // A frame lasts 12800 / 25 = 512 mp4 ticks, which become 512 * 90000 / 12800 = 3600. The
    // picture shown fourth, at 1536 past the first, gets 10800 + 3600 = 14400.
    u.Pts = (order[i] - first) * 90000 / 12800 + 3600;  // mp4 timescale 12800 for 25 fps
    u.Arrived = std::chrono::system_clock::now();
    hub->Video(u);
  }
  hub->End();
  v.ReadToClose();
  auto body = v.Body();
  test::Fragments f = test::Inspect(body);
  EXPECT_EQ(f.Count, 50);
  EXPECT_EQ(test::FfmpegErrors(save(body, "bframes.mp4")), "");
}

TEST_F(Live, RecordedSoundGoesAlongAsAac) {
  auto enc = ingest::decode::AacEncoder::Make();
  ASSERT_TRUE(enc) << enc.error().Text();
  HubConfig cfg;
  // The config must be there when the hub opens, because the moov box at the head of the stream
  // describes every track before any media follows.
  cfg.AacConfig = (*enc)->Config();
  auto hub = open(cfg);
  test::Viewer v(port(), "/live/cam1/1920-1080.mp4");
  ASSERT_TRUE(support::test::WaitFor([&] { return hub->Viewers() == 1; }, 2000ms));
  // A tone in 20 ms packets beside the pictures, as the recorder hands them over.
  std::vector<int16_t> tone(160);
  int64_t audioPts = 0;
  for (size_t i = 0; i < clip_->size(); ++i) {
    feed(*hub, *clip_, i, i + 1);
    // 160 samples at 8000 Hz last 20 ms, so two packets cover one 40 ms picture. audioPts counts
    // samples and keeps running across pictures.
    for (int p = 0; p < 2; ++p, audioPts += 160) {
      for (size_t k = 0; k < tone.size(); ++k) {
        // The phase comes from the running sample number, not from k alone, so the sine goes on
        // without a jump between packets.
        tone[k] = static_cast<int16_t>(
            8000 * std::sin(2 * M_PI * 440 *
                            static_cast<double>(audioPts + static_cast<int64_t>(k)) / 8000));
      }
      std::vector<ingest::decode::AacEncoder::Unit> units;
      ASSERT_TRUE((*enc)->Encode(audioPts, tone, units));
      // Packets of 160 samples do not line up with AAC frames of 1024, so the loop takes however
      // many units a call gives, none included.
      for (auto& u : units) {
        hub->Audio({std::make_shared<const std::vector<uint8_t>>(std::move(u.Bytes)), u.Pts, 1024,
                    std::chrono::system_clock::now()});
      }
    }
  }
  hub->End();
  v.ReadToClose();
  auto body = v.Body();
  const std::string path = save(body, "sound.mp4");
  EXPECT_EQ(test::FfmpegErrors(path), "");
  std::string cmd = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + path + " > " +
                    path + ".streams";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // ffprobe prints one codec name a line in track order, so this also checks that the picture
  // track comes first.
  EXPECT_EQ(support::test::ReadFile(path + ".streams"), "h264\naac\n");
  test::Fragments f = test::Inspect(body);
  // The tone lasts as long as the clip, three seconds. The bound is loose because the exact number
  // of sound fragments depends on the encoder.
  EXPECT_GT(f.Count, 75 + 10);  // the pictures' fragments and the sound's
  EXPECT_EQ(f.WithPrft, f.Count);
}

TEST_F(Live, LateViewerStartsAtTheNewestKeyFrame) {
  auto hub = open();
  feed(*hub, *clip_, 0, 30);  // key frames at 0 and 25
  test::Viewer v(port(), "/live/cam1/1920-1080.mp4");
  // The held fragments come before any new unit does.
  v.Read(500ms);
  // The hub is still open, so this is a part of the stream: units 25 to 29, five fragments from
  // the newest key frame on.
  test::Fragments f = test::Inspect(v.Body());
  EXPECT_TRUE(f.InitFirst);
  EXPECT_EQ(f.Count, 5);
  EXPECT_TRUE(f.FirstSync);
  feed(*hub, *clip_, 30, 75);
  hub->End();
  v.ReadToClose();
  auto body = v.Body();
  // The five held fragments and the 45 units from 30 to 74 make 50, so nothing is lost or sent
  // twice where held and new units meet.
  EXPECT_EQ(test::Inspect(body).Count, 50);
  EXPECT_EQ(test::FfmpegErrors(save(body, "late.mp4")), "");
}

TEST_F(Live, ViewerThatStopsReadingSkipsThenIsDroppedBesideOneThatReads) {
  // About 70 KB a picture: the stalled viewer's socket buffers fill within a pass.
  auto big = makeClip(*dir_, 75, false, "testsrc2=size=1280x720", "-qp 0");
  ASSERT_EQ(big.size(), 75u);
  HubConfig cfg;
  // A second of slack for the reading viewer on a busy machine; the stalled one's socket buffers
  // (a few MiB on loopback) and queue fill within the first pass.
  cfg.QueueTime = 1000ms;
  cfg.MaxQueue = 4 << 20;
  auto hub = open(cfg);
  // This viewer has a tiny receive buffer and is not read until the very end of the test, so the
  // server's writes to it back up.
  test::Viewer stalled(port(), "/live/cam1/1920-1080.mp4", 4096);
  test::Viewer reading(port(), "/live/cam1/1920-1080.mp4");
  ASSERT_TRUE(support::test::WaitFor([&] { return hub->Viewers() == 2; }, 2000ms));
  // Reading needs its own thread because this one is busy feeding. ReadToClose gives up after 10
  // s, so all three passes must be through by then.
  std::jthread reader([&] { reading.ReadToClose(); });
  for (int64_t loop = 0; loop < 3; ++loop) {
    for (size_t i = 0; i < big.size(); ++i) {
      feed(*hub, big, i, i + 1, loop);
      // Pictures come about every 4 ms instead of 40, so three seconds of video pass in roughly a
      // third of a second, still spaced enough for the reader to keep up.
      std::this_thread::sleep_for(4ms);
    }
  }
  // The stats are shared by both viewers. One skip and one drop in total therefore belong to the
  // stalled viewer and show that the reading one had neither.
  EXPECT_EQ(stats_->Value(metrics::kLiveSkips), 1);
  EXPECT_EQ(stats_->Value(metrics::kLiveDropped), 1);
  EXPECT_EQ(hub->Viewers(), 1u);
  hub->End();
  // The reader thread appends to the viewer's buffer without a lock, so it has to finish before
  // Body() looks at it.
  reader.join();
  auto body = reading.Body();
  // Three passes of 75 units, each received once by the viewer that kept reading.
  EXPECT_EQ(test::Inspect(body).Count, 225);
  EXPECT_EQ(test::FfmpegErrors(save(body, "reading.mp4")), "");
  // Bytes still waiting in the socket must be read off before the close behind them can be seen.
  stalled.ReadToClose();
  EXPECT_TRUE(stalled.Closed());
}

TEST_F(Live, PathsOfNoRunningCameraAreNotFound) {
  auto hub = open();
  auto other = directory_.Open({"cam2", "640-480", {}, {}, stats_});
  // The hub stays referenced through other, so the 404 for its path below comes from the ended
  // session and not from the hub being destroyed.
  other->End();  // its session ended
  // The list holds unknown names, a missing or doubled suffix, extra and empty segments, dot
  // segments, escaped slashes, a broken escape, an escaped NUL and the path of the ended session.
  const char* paths[] = {
      "/live/cam9/1920-1080.mp4",     "/live/cam1/640-480.mp4",
      "/live/cam1/1920-1080",         "/live/cam1/1920-1080.mp4/x",
      "/live/../cam1/1920-1080.mp4",  "/live/%2e%2e/1920-1080.mp4",
      "/live/cam1%2F1920-1080.mp4",   "/live/cam1/..%2F1920-1080.mp4",
      "/live//1920-1080.mp4",         "/live/cam1/.mp4",
      "/live/cam%zz/1920-1080.mp4",   "/live/cam2/640-480.mp4",
      "/live/cam1%00/1920-1080.mp4",  "/live/",
      "/live/cam1/1920-1080.mp4.mp4",
  };
  for (const char* p : paths) {
    test::Viewer v(port(), p);
    v.ReadToClose();
    EXPECT_EQ(v.Status(), 404) << p;
  }
  // Escaped names that decode to a running camera's name find it.
  test::Viewer v(port(), "/live/%63am1/1920-1080.mp4");
  // A timed read, since this stream stays open and ReadToClose would sit out its full 10 s.
  v.Read(300ms);
  EXPECT_EQ(v.Status(), 200);
  // Just the last viewer counts; the refused requests left none behind.
  EXPECT_EQ(hub->Viewers(), 1u);
}

TEST(LivePath, Names) {
  struct Case {
    const char* Path;
    bool Ok;
    const char* Camera;
    const char* Resolution;
  };
  // An escape is decoded within a name, so %20 gives a space, but an escaped slash is refused just
  // like a third segment. The last row checks that the slash after the prefix is required.
  const Case cases[] = {
      {"/live/a/b.mp4", true, "a", "b"},    {"/live/a%20b/1920-1080.mp4", true, "a b", "1920-1080"},
      {"/live/a%2Fb/c.mp4", false, "", ""}, {"/live/a/b/c.mp4", false, "", ""},
      {"/live/a/b.mp", false, "", ""},      {"/live/a/%.mp4", false, "", ""},
      {"/live/a/%4.mp4", false, "", ""},    {"/livea/b.mp4", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = LivePath(c.Path);
    // Stopping at the first mismatch also protects the lines below, which read the pair only for
    // rows that expect one.
    ASSERT_EQ(r.has_value(), c.Ok) << c.Path;
    if (!r) continue;
    EXPECT_EQ(r->first, c.Camera);
    EXPECT_EQ(r->second, c.Resolution);
  }
}

}  // namespace
}  // namespace writer::live
