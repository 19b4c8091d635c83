// The live view end to end inside the process: access units of a real H.264 clip go into a hub,
// viewers read the stream over loopback HTTP, and the bytes they got are checked box by box and
// decoded by ffmpeg.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/h264/annexb.h"
#include "media/mp4/box_reader_testing.h"
#include "support/testing/subprocess.h"
#include "support/unique_fd.h"
#include "writer/internal/live/directory.h"

namespace writer::live {
namespace {

using namespace std::chrono_literals;

// H.264 access units of a clip with key frames a second apart (B-frames when asked).
std::vector<rtp::Unit> makeClip(const std::string& dir, int frames, bool bframes,
                                const std::string& source = "testsrc=size=320x240",
                                const std::string& quality = "") {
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

// A viewer over loopback HTTP/1.1; every wait is bounded.
class Viewer {
 public:
  // rcvbuf > 0 makes the socket's receive buffer that small, for a viewer that stops reading.
  Viewer(int port, const std::string& path, int rcvbuf = 0) {
    fd_ = support::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
  }
  // Reads what comes within the time; false once the server closed.
  bool Read(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0)
        closed_ = true;
      else
        raw_.append(buf, static_cast<size_t>(n));
    }
    return !closed_;
  }
  void ReadToClose() {
    for (int i = 0; i < 100 && Read(100ms);) ++i;
  }
  int Status() const { return raw_.size() > 12 ? std::stoi(raw_.substr(9, 3)) : 0; }
  std::string Head() const { return raw_.substr(0, raw_.find("\r\n\r\n") + 4); }
  // The body so far, chunk framing taken off (RFC 9112 7.1); complete tells whether the last
  // chunk came.
  std::vector<uint8_t> Body(bool* complete = nullptr) const {
    std::vector<uint8_t> out;
    size_t pos = raw_.find("\r\n\r\n");
    if (complete) *complete = false;
    if (pos == std::string::npos) return out;
    pos += 4;
    for (;;) {
      size_t eol = raw_.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(raw_.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) {
        if (complete) *complete = true;
        break;
      }
      if (raw_.size() < eol + 2 + n) break;
      out.insert(out.end(), raw_.begin() + static_cast<long>(eol + 2),
                 raw_.begin() + static_cast<long>(eol + 2 + n));
      pos = eol + 2 + n + 2;
    }
    return out;
  }
  bool Closed() const { return closed_; }

 private:
  support::UniqueFd fd_;
  std::string raw_;
  bool closed_ = false;
};

struct Fragments {
  bool InitFirst = false;
  int Count = 0;           // moof boxes
  int WithPrft = 0;        // moof boxes right behind a prft
  bool FirstSync = false;  // the first sample is a sync sample
  std::string Error;
};

// Reads the boxes of a captured stream.
Fragments inspect(const std::vector<uint8_t>& body) {
  Fragments f;
  mp4::test::Tree t = mp4::test::ReadBoxes(body);
  f.Error = t.Error;
  const auto& top = t.Root.Children;
  f.InitFirst = top.size() >= 2 && top[0].Type == "ftyp" && top[1].Type == "moov";
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i].Type != "moof") continue;
    if (f.Count == 0) {
      // trun: version/flags, sample count, data offset, then the first sample's fields.
      const mp4::test::Box* trun = top[i].Find("traf/trun");
      if (trun) {
        mp4::test::Cursor c(trun->Body);
        auto [version, flags] = c.Full();
        c.U32();
        if (flags & 0x1) c.U32();
        if (flags & 0x4) c.U32();
        if (flags & 0x100) c.U32();
        if (flags & 0x200) c.U32();
        uint32_t sampleFlags = (flags & 0x400) ? c.U32() : 0;
        f.FirstSync = (sampleFlags & 0x10000) == 0;  // sample_is_non_sync_sample clear
      }
    }
    ++f.Count;
    if (i > 0 && top[i - 1].Type == "prft") ++f.WithPrft;
  }
  return f;
}

std::string ffmpegErrors(const std::string& path) {
  std::string out = path + ".log";
  std::string cmd = "ffmpeg -nostdin -v error -i " + path + " -f null - >" + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = support::test::ReadFile(out);
  return rc == 0 ? text : "exit " + std::to_string(rc) + ": " + text;
}

class Live : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(support::test::MakeTempDir("live"));
    clip_ = new std::vector<rtp::Unit>(makeClip(*dir_, 75, false));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete clip_;
  }
  void SetUp() override {
    ASSERT_EQ(clip_->size(), 75u);
    auto s = Listen(directory_, "127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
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
  std::unique_ptr<support::http::Server> server_;
};

TEST_F(Live, ViewerGetsEveryAccessUnitAsAFragmentThatFfmpegDecodes) {
  auto hub = open();
  Viewer v(port(), "/live/cam1/1920-1080.mp4");
  ASSERT_TRUE(support::test::WaitFor([&] { return hub->Viewers() == 1; }, 2000ms));
  feed(*hub, *clip_, 0, clip_->size());
  hub->End();  // the session ended: the stream ends
  v.ReadToClose();
  EXPECT_EQ(v.Status(), 200);
  EXPECT_NE(v.Head().find("Content-Type: video/mp4\r\n"), std::string::npos);
  bool complete = false;
  auto body = v.Body(&complete);
  EXPECT_TRUE(complete);
  Fragments f = inspect(body);
  EXPECT_EQ(f.Error, "");
  EXPECT_TRUE(f.InitFirst);
  EXPECT_EQ(f.Count, 75);
  EXPECT_EQ(f.WithPrft, 75);
  EXPECT_TRUE(f.FirstSync);
  EXPECT_EQ(ffmpegErrors(save(body, "whole.mp4")), "");
  EXPECT_EQ(stats_->Value(metrics::kLiveViewers), 0);
  EXPECT_EQ(stats_->Value(metrics::kLiveSentBytes), static_cast<double>(body.size()));
}

TEST_F(Live, BFramesGetCompositionOffsetsAndDecode) {
  auto clip = makeClip(*dir_, 50, true);
  ASSERT_EQ(clip.size(), 50u);
  auto hub = open();
  Viewer v(port(), "/live/cam1/1920-1080.mp4");
  ASSERT_TRUE(support::test::WaitFor([&] { return hub->Viewers() == 1; }, 2000ms));
  // Presentation times as a camera sends them: in display order, units in decoding order.
  std::vector<int64_t> order;
  {
    // The clip's units come in decoding order; ffprobe gives each one's presentation time.
    std::string path = *dir_ + "/b.h264";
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
  const int64_t first = *std::min_element(order.begin(), order.end());
  for (size_t i = 0; i < clip.size(); ++i) {
    VideoUnit u;
    u.Nalus = std::make_shared<const rtp::Unit>(clip[i]);
    u.Pts = (order[i] - first) * 90000 / 12800 + 3600;  // mp4 timescale 12800 for 25 fps
    u.Arrived = std::chrono::system_clock::now();
    hub->Video(u);
  }
  hub->End();
  v.ReadToClose();
  auto body = v.Body();
  Fragments f = inspect(body);
  EXPECT_EQ(f.Count, 50);
  EXPECT_EQ(ffmpegErrors(save(body, "bframes.mp4")), "");
}

TEST_F(Live, LateViewerStartsAtTheNewestKeyFrame) {
  auto hub = open();
  feed(*hub, *clip_, 0, 30);  // key frames at 0 and 25
  Viewer v(port(), "/live/cam1/1920-1080.mp4");
  // The held fragments come before any new unit does.
  v.Read(500ms);
  Fragments f = inspect(v.Body());
  EXPECT_TRUE(f.InitFirst);
  EXPECT_EQ(f.Count, 5);
  EXPECT_TRUE(f.FirstSync);
  feed(*hub, *clip_, 30, 75);
  hub->End();
  v.ReadToClose();
  auto body = v.Body();
  EXPECT_EQ(inspect(body).Count, 50);
  EXPECT_EQ(ffmpegErrors(save(body, "late.mp4")), "");
}

TEST_F(Live, ViewerThatStopsReadingSkipsThenIsDroppedBesideOneThatReads) {
  // About 70 KB a picture: the stalled viewer's socket buffers fill within a pass.
  auto big = makeClip(*dir_, 75, false, "testsrc2=size=1280x720", "-qp 0");
  ASSERT_EQ(big.size(), 75u);
  HubConfig cfg;
  cfg.QueueTime = 200ms;
  cfg.MaxQueue = 1 << 20;
  auto hub = open(cfg);
  Viewer stalled(port(), "/live/cam1/1920-1080.mp4", 4096);
  Viewer reading(port(), "/live/cam1/1920-1080.mp4");
  ASSERT_TRUE(support::test::WaitFor([&] { return hub->Viewers() == 2; }, 2000ms));
  std::jthread reader([&] { reading.ReadToClose(); });
  for (int64_t loop = 0; loop < 3; ++loop) {
    for (size_t i = 0; i < big.size(); ++i) {
      feed(*hub, big, i, i + 1, loop);
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_EQ(stats_->Value(metrics::kLiveSkips), 1);
  EXPECT_EQ(stats_->Value(metrics::kLiveDropped), 1);
  EXPECT_EQ(hub->Viewers(), 1u);
  hub->End();
  reader.join();
  auto body = reading.Body();
  EXPECT_EQ(inspect(body).Count, 225);
  EXPECT_EQ(ffmpegErrors(save(body, "reading.mp4")), "");
  stalled.ReadToClose();
  EXPECT_TRUE(stalled.Closed());
}

TEST_F(Live, PathsOfNoRunningCameraAreNotFound) {
  auto hub = open();
  auto other = directory_.Open({"cam2", "640-480", {}, {}, stats_});
  other->End();  // its session ended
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
    Viewer v(port(), p);
    v.ReadToClose();
    EXPECT_EQ(v.Status(), 404) << p;
  }
  // Escaped names that decode to a running camera's name find it.
  Viewer v(port(), "/live/%63am1/1920-1080.mp4");
  v.Read(300ms);
  EXPECT_EQ(v.Status(), 200);
  EXPECT_EQ(hub->Viewers(), 1u);
}

TEST(LivePath, Names) {
  struct Case {
    const char* Path;
    bool Ok;
    const char* Camera;
    const char* Resolution;
  };
  const Case cases[] = {
      {"/live/a/b.mp4", true, "a", "b"},    {"/live/a%20b/1920-1080.mp4", true, "a b", "1920-1080"},
      {"/live/a%2Fb/c.mp4", false, "", ""}, {"/live/a/b/c.mp4", false, "", ""},
      {"/live/a/b.mp", false, "", ""},      {"/live/a/%.mp4", false, "", ""},
      {"/live/a/%4.mp4", false, "", ""},    {"/livea/b.mp4", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = LivePath(c.Path);
    ASSERT_EQ(r.has_value(), c.Ok) << c.Path;
    if (!r) continue;
    EXPECT_EQ(r->first, c.Camera);
    EXPECT_EQ(r->second, c.Resolution);
  }
}

}  // namespace
}  // namespace writer::live
