// Whole sessions against GStreamer's RTSP server and, for faults it won't show, the scripted
// fake server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "camcore/proto/common/timestamp.h"
#include "reader/internal/processor/hevc_fmp4_muxer.h"
#include "reader/internal/unpacker/proc.h"
#include "reader/internal/unpacker/unpack.h"
#include "support/testing/subprocess.h"
#include "tests/support/fake_rtsp_server.h"
#include "tests/support/test_camera.h"
#include "writer/internal/ingest/session/operator.h"
#include "writer/internal/ingest/session/rtsp.h"
#include "writer/internal/ingest/session/session_testing.h"
#include "writer/internal/metrics/camera_stats.h"
#include "writer/internal/metrics/metrics.h"

namespace writer::ingest::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::WaitFor;

struct Record {
  int64_t Pts;
  std::vector<std::vector<uint8_t>> Nalus;
  std::vector<uint8_t> Samples;  // audio records: 16-bit little-endian
};
struct SegmentContents {
  std::string StreamId;
  std::string Duration;
  std::vector<Record> Records;
  std::vector<uint8_t> Types;
  bool Ok = false;
};

class Collect : public reader::unpacker::SegmentVisitor {
 public:
  explicit Collect(SegmentContents& out) : out_(out) {}
  support::Status OnStreamID(const std::string& id) override {
    out_.StreamId = id;
    return {};
  }
  support::Status OnHeader(const storage::Segment& h, int64_t) override {
    out_.Duration = h.Duration;
    return {};
  }
  support::Status OnPacket(storage::InterleavedPacket& p) override {
    out_.Types.push_back(p.Type);
    out_.Records.push_back({p.Pts, p.H264AUs, p.LPCMSamples});
    return {};
  }

 private:
  SegmentContents& out_;
};

SegmentContents ReadSegment(const std::string& path) {
  SegmentContents c;
  auto src = reader::unpacker::FileSource::Open(path);
  if (!src) return c;
  Collect visitor(c);
  c.Ok = reader::unpacker::ReadSegmentFile(*src, visitor).has_value();
  return c;
}

bool HasNal(const Record& r, uint8_t type) {
  for (const auto& n : r.Nalus) {
    if (!n.empty() && (n[0] & 0x1f) == type) return true;
  }
  return false;
}

// Segment files of a directory by number.
std::map<int64_t, std::string> Segments(const std::string& dir) {
  std::map<int64_t, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (!name.ends_with(".tavex")) continue;
    auto us = name.rfind('_');
    out[std::stoll(name.substr(us + 1))] = e.path();
  }
  return out;
}

// Segment files of every resolution directory of a camera directory by number.
std::map<int64_t, std::string> CameraSegments(const std::string& camDir) {
  std::map<int64_t, std::string> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(camDir, ec)) {
    if (e.is_directory()) all.merge(Segments(e.path()));
  }
  return all;
}

std::string AllCameraLogs(const std::string& data) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data, ec)) {
    if (e.path().extension() == ".log") text += ReadFile(e.path());
  }
  return text;
}

using SessionTest = test::SessionFixture;

TEST_F(SessionTest, RecordsEveryAccessUnitOnceAcrossRotations) {
  tests::TestCameraOptions opt;
  opt.Audio = "pcmu";
  auto camera = tests::TestCamera::Start(opt);
  ASSERT_TRUE(camera) << camera.error().Text();
  auto result = Run((*camera)->URL(), 2);
  // Segments appear in data/<camera name>/<resolution>/.
  std::string camDir = Data() + "/test";
  std::string resDir;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(camDir, ec)) {
          if (e.is_directory()) resDir = e.path();
        }
        return !resDir.empty() && Segments(resDir).size() >= 4;
      },
      30s))
      << AllCameraLogs(Data());
  EXPECT_EQ(metrics::ActiveCameras.Value(), 1);
  camera->reset();  // the camera goes away: the client ends
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(metrics::ActiveCameras.Value(), 0);

  auto files = Segments(resDir);
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ(files.begin()->first, 0);
  EXPECT_EQ(files.rbegin()->first, static_cast<int64_t>(files.size()) - 1);  // no gap
  EXPECT_EQ(Restarts(), std::vector<int64_t>{files.rbegin()->first + 1});
  std::vector<int64_t> pts;
  for (const auto& [n, path] : files) {
    auto seg = ReadSegment(path);
    EXPECT_TRUE(seg.Ok) << path;
    EXPECT_EQ(seg.StreamId, "test");
    EXPECT_EQ(seg.Duration, "2");
    for (uint8_t t : seg.Types) EXPECT_EQ(t, 2);
    ASSERT_FALSE(seg.Records.empty()) << path;
    // Every file starts at a picture it can be decoded from, parameter sets included.
    EXPECT_TRUE(HasNal(seg.Records[0], 5)) << path;
    EXPECT_TRUE(HasNal(seg.Records[0], 7)) << path;
    EXPECT_TRUE(HasNal(seg.Records[0], 8)) << path;
    for (const auto& r : seg.Records) pts.push_back(r.Pts);
  }
  // A steady frame rate: every access unit once, none lost or split at a rotation.
  ASSERT_GE(pts.size(), 2u);
  const int64_t step = pts[1] - pts[0];
  EXPECT_GT(step, 0);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], step) << i;

  std::string logs = AllCameraLogs(Data());
  for (const char* m : {"H264 format found", "G711 format found", "start recording",
                        "new file for recording created", "c.Wait() error:"}) {
    EXPECT_NE(logs.find(m), std::string::npos) << m << "\n" << logs;
  }
}

TEST_F(SessionTest, TwoCamerasWithTheSamePathRecordIntoTheirOwnDirectories) {
  tests::TestCameraOptions opt;
  opt.Path = "/video-1";
  auto first = tests::TestCamera::Start(opt);
  auto second = tests::TestCamera::Start(opt);
  ASSERT_TRUE(first && second);
  std::vector<std::string> links = {(*first)->URL(), (*second)->URL()};
  SetCameras({{"first", links[0]}, {"second", links[1]}});
  std::vector<std::string> names = {CameraName(links[0]), CameraName(links[1])};
  ASSERT_NE(names[0], names[1]);
  auto a = Run(links[0], 2);
  auto b = Run(links[1], 2);
  auto segmentsOf = [&](const std::string& name) { return CameraSegments(CameraDir(name)); };
  ASSERT_TRUE(WaitFor(
      [&] { return segmentsOf(names[0]).size() >= 3 && segmentsOf(names[1]).size() >= 3; }, 30s))
      << AllCameraLogs(Data());
  first->reset();
  second->reset();
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  for (const auto& name : names) {
    for (const auto& [n, path] : segmentsOf(name)) {
      auto seg = ReadSegment(path);
      EXPECT_TRUE(seg.Ok) << path;
      EXPECT_EQ(seg.StreamId, name) << path;
      ASSERT_FALSE(seg.Records.empty()) << path;
      // One camera's pictures only: their times only grow.
      for (size_t i = 1; i < seg.Records.size(); ++i) {
        EXPECT_GT(seg.Records[i].Pts, seg.Records[i - 1].Pts) << path;
      }
    }
  }
}

TEST_F(SessionTest, H264WithAnyAudioRecordsTheVideo) {
  struct Case {
    const char* Audio;
    const char* Label;
  } cases[] = {{"aac", "AAC"}, {"opus", "OPUS"}, {"l16", "LPCM"}};
  std::vector<std::unique_ptr<tests::TestCamera>> cameras;
  std::vector<std::future<support::Status>> runs;
  for (const auto& c : cases) {
    tests::TestCameraOptions opt;
    opt.Audio = c.Audio;
    opt.Path = std::string("/") + c.Audio;
    opt.Fps = 25;
    auto camera = tests::TestCamera::Start(opt);
    ASSERT_TRUE(camera) << camera.error().Text();
    runs.push_back(Run((*camera)->URL(), 1));
    cameras.push_back(std::move(*camera));
  }
  auto segmentsOf = [&](const std::string& name) { return CameraSegments(CameraDir(name)); };
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& c : cases) {
          if (segmentsOf(c.Audio).size() < 4) return false;
        }
        return true;
      },
      30s))
      << AllCameraLogs(Data());
  cameras.clear();
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  for (const auto& c : cases) {
    // Every picture once, at 25 a second: each one 3600 ticks after the one before, across
    // rotations too; every file starts at a picture it can be decoded from.
    std::vector<int64_t> pts;
    for (const auto& [n, path] : segmentsOf(c.Audio)) {
      auto seg = ReadSegment(path);
      EXPECT_TRUE(seg.Ok) << path;
      for (uint8_t t : seg.Types) EXPECT_EQ(t, 2) << path;
      ASSERT_FALSE(seg.Records.empty()) << path;
      EXPECT_TRUE(HasNal(seg.Records[0], 5)) << path;
      for (const auto& r : seg.Records) pts.push_back(r.Pts);
    }
    ASSERT_GE(pts.size(), 50u) << c.Audio;
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 3600) << c.Audio << i;
    std::string logs = AllCameraLogs(CameraDir(c.Audio));
    EXPECT_NE(logs.find(fmt::format("audio not recorded:\t{{\"format\": \"{}\"}}", c.Label)),
              std::string::npos)
        << logs;
  }
}

bool HasH265Nal(const Record& r, std::initializer_list<int> types) {
  for (const auto& n : r.Nalus) {
    for (int t : types) {
      if (n.size() >= 2 && ((n[0] >> 1) & 0x3f) == t) return true;
    }
  }
  return false;
}

// Runs a shell command and gives its standard output and error.
std::string Command(const std::string& cmd);

// H.265 is recorded alone or with sound, as type 3 records, each file from an IRAP picture with
// its parameter sets and decodable on its own; a camera that also offers H.264 records that.
TEST_F(SessionTest, H265IsRecordedUnlessTheCameraAlsoOffersH264) {
  struct Case {
    const char* Video;
    const char* Audio;
    uint8_t Type;
  } cases[] = {{"h265b", "pcmu", 3}, {"h265", "aac", 3}, {"h265+h264", "none", 2}};
  std::vector<std::unique_ptr<tests::TestCamera>> cameras;
  std::vector<std::future<support::Status>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    tests::TestCameraOptions opt;
    opt.Video = cases[i].Video;
    opt.Audio = cases[i].Audio;
    opt.Path = "/cam" + std::to_string(i);
    opt.Fps = 25;
    auto camera = tests::TestCamera::Start(opt);
    ASSERT_TRUE(camera) << camera.error().Text();
    runs.push_back(Run((*camera)->URL(), 1));
    cameras.push_back(std::move(*camera));
  }
  auto segmentsOf = [&](size_t i) { return CameraSegments(CameraDir("cam" + std::to_string(i))); };
  ASSERT_TRUE(WaitFor(
      [&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
          if (segmentsOf(i).size() < 5) return false;
        }
        return true;
      },
      40s))
      << AllCameraLogs(Data());
  cameras.clear();
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Video);
    std::vector<int64_t> pts;
    auto files = segmentsOf(i);
    files.erase(std::prev(files.end()));  // the last one ends where the camera went away
    for (const auto& [n, path] : files) {
      auto seg = ReadSegment(path);
      EXPECT_TRUE(seg.Ok) << path;
      for (uint8_t t : seg.Types) EXPECT_EQ(t, c.Type) << path;
      ASSERT_FALSE(seg.Records.empty()) << path;
      for (const auto& r : seg.Records) pts.push_back(r.Pts);
      if (c.Type == 2) {
        EXPECT_TRUE(HasNal(seg.Records[0], 5)) << path;
        continue;
      }
      EXPECT_TRUE(HasH265Nal(seg.Records[0], {19, 20, 21})) << path;  // IDR or CRA
      for (int set : {32, 33, 34}) EXPECT_TRUE(HasH265Nal(seg.Records[0], {set})) << path;
      // The file alone decodes without a message.
      const std::string raw = path + ".hevc";
      {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& r : seg.Records) {
          for (const auto& nalu : r.Nalus) {
            out.write("\0\0\0\1", 4);
            out.write(reinterpret_cast<const char*>(nalu.data()), static_cast<long>(nalu.size()));
          }
        }
      }
      EXPECT_EQ(Command("ffmpeg -nostdin -v error -i " + raw + " -f null -"), "") << path;
      // Published as the reader's fMP4 variant, every picture is the one recorded.
      reader::processor::HevcFmp4Muxer muxer;
      for (const auto& r : seg.Records) {
        std::vector<std::span<const uint8_t>> au(r.Nalus.begin(), r.Nalus.end());
        EXPECT_TRUE(muxer.Write(r.Pts, au)) << path;
      }
      auto published = muxer.Finish();
      ASSERT_TRUE(published && *published) << path;
      const std::string mp4 = path + ".mp4";
      {
        std::ofstream out(mp4, std::ios::binary);
        for (const auto* part :
             {&(*published)->Init, &(*published)->MediaHead, &(*published)->MediaData}) {
          out.write(reinterpret_cast<const char*>(part->data()), static_cast<long>(part->size()));
        }
      }
      auto md5s = [](const std::string& file) {
        return Command("ffmpeg -nostdin -v error -i " + file +
                       " -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'");
      };
      const std::string recorded = md5s(raw);
      EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'),
                static_cast<long>(seg.Records.size()))
          << path;
      EXPECT_EQ(md5s(mp4), recorded) << path;
      EXPECT_EQ((*published)->Summary.Frames, seg.Records.size()) << path;
    }
    // Every picture once, at 25 a second, whatever order they are decoded in.
    ASSERT_GE(pts.size(), 50u);
    std::sort(pts.begin(), pts.end());
    for (size_t k = 1; k < pts.size(); ++k) EXPECT_EQ(pts[k] - pts[k - 1], 3600) << k;
  }
}

// The streams part of ffprobe's answer, which lists a program's streams first.
std::string StreamsPart(const std::string& text) {
  auto blank = text.rfind("\n\n");
  return blank == std::string::npos ? text : text.substr(blank + 2);
}

// Runs a shell command and gives its standard output and error.
std::string Command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A tone's frequency from its zero crossings.
double Frequency(const std::vector<int16_t>& s, int rate) {
  if (s.size() < 2) return 0;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 * rate / static_cast<double>(s.size() - 1);
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& le) {
  std::vector<int16_t> out(le.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(le[2 * i] | (le[2 * i + 1] << 8));
  }
  return out;
}

// The camera's 440 Hz tone is recorded as audio records beside the video, on the video's time
// line, and the reader makes one AAC track of it that starts and lasts with the video.
TEST_F(SessionTest, AudioAskedForIsRecordedWithTheVideo) {
  const char* kinds[] = {"pcmu", "pcma", "aac", "opus", "l16"};
  std::vector<std::unique_ptr<tests::TestCamera>> cameras;
  config::CameraMap configs;
  for (const char* kind : kinds) {
    tests::TestCameraOptions opt;
    opt.Audio = kind;
    opt.Path = std::string("/") + kind;
    opt.Fps = 25;
    auto camera = tests::TestCamera::Start(opt);
    ASSERT_TRUE(camera) << camera.error().Text();
    config::CameraConfig c((*camera)->URL());
    c.Audio = true;
    configs[kind] = c;
    cameras.push_back(std::move(*camera));
  }
  SetCameras(configs);
  std::vector<std::future<support::Status>> runs;
  for (const char* kind : kinds) runs.push_back(Run(configs[kind].URL, 2));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const char* kind : kinds) {
          if (CameraSegments(CameraDir(kind)).size() < 5) return false;
        }
        return true;
      },
      40s))
      << AllCameraLogs(Data());
  cameras.clear();
  for (auto& r : runs) ASSERT_EQ(r.wait_for(30s), std::future_status::ready);

  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    auto files = CameraSegments(CameraDir(kind));
    const std::string logs = AllCameraLogs(CameraDir(kind));
    EXPECT_NE(logs.find("audio recorded:"), std::string::npos) << logs;
    // Audio records follow one another sample for sample across files, none over 100 ms.
    // The first one may be off: a camera's encoder may time its first packet by its own rule
    // (GStreamer's Opus encoder leaves out its 312-sample lookahead).
    std::optional<int64_t> next;
    std::string gaps;
    size_t taken = 0;
    for (const auto& [n, path] : files) {
      for (const auto& r : ReadSegment(path).Records) {
        if (r.Samples.empty()) continue;
        EXPECT_LE(r.Samples.size(), 1600u);
        if (taken++ > 1 && std::abs(r.Pts - *next) > 8) {
          gaps += fmt::format("{} samples at {}; ", r.Pts - *next, *next);
        }
        next = r.Pts + static_cast<int64_t>(r.Samples.size() / 2);
      }
    }
    ASSERT_TRUE(next) << "no audio records\n" << logs;
    EXPECT_EQ(gaps, "");
    // The middle files are whole periods; the first one holds audio from its start.
    auto middle = std::next(files.begin(), 2);
    auto seg = ReadSegment(middle->second);
    ASSERT_TRUE(seg.Ok);
    std::vector<int64_t> video;
    std::vector<uint8_t> audio;
    std::optional<int64_t> firstAudio;
    size_t longest = 0;
    for (const auto& r : seg.Records) {
      if (r.Samples.empty()) {
        video.push_back(r.Pts);
        continue;
      }
      if (!firstAudio) firstAudio = r.Pts;
      longest = std::max(longest, r.Samples.size() / 2);
      audio.insert(audio.end(), r.Samples.begin(), r.Samples.end());
    }
    ASSERT_GE(video.size(), 25u);
    ASSERT_TRUE(firstAudio);
    const double videoSeconds = static_cast<double>(video.back() - video.front() + 3600) / 90000;
    const double audioSeconds = static_cast<double>(audio.size() / 2) / 8000;
    // Records are split between files where they arrive: a packet at either end.
    const double slack = 2.0 * static_cast<double>(longest) / 8000 + 0.1 * videoSeconds / 60;
    EXPECT_NEAR(audioSeconds, videoSeconds, slack);
    EXPECT_NEAR(static_cast<double>(*firstAudio) / 8000, static_cast<double>(video.front()) / 90000,
                slack);
    EXPECT_NEAR(Frequency(Samples(audio), 8000), 440, 5);

    // The reader's transport stream of that file.
    auto log =
        std::make_shared<support::log::Logger>(std::vector<std::shared_ptr<support::log::Sink>>{});
    const std::string resDir = fs::path(middle->second).parent_path();
    const std::string name = fs::path(middle->second).filename();
    auto converted = reader::unpacker::convertSegment(resDir, name, log);
    ASSERT_EQ(converted.Result, reader::unpacker::Conversion::kDone);
    EXPECT_TRUE(converted.Facts.Codecs.ends_with(",mp4a.40.2")) << converted.Facts.Codecs;
    const std::string ts = resDir + "/" + converted.TsName;
    EXPECT_EQ(StreamsPart(Command(
                  "ffprobe -v error -show_entries stream=codec_name,codec_type -of csv=p=0 " + ts)),
              "h264,video\naac,audio\n");
    auto starts =
        Command("ffprobe -v error -show_entries stream=start_time,duration -of csv=p=0 " + ts);
    double vStart = 0, vDur = 0, aStart = 0, aDur = 0;
    ASSERT_EQ(std::sscanf(starts.c_str(), "%lf,%lf\n%lf,%lf", &vStart, &vDur, &aStart, &aDur), 4)
        << starts;
    // The track ends on a whole frame of 128 ms: half of one more.
    EXPECT_NEAR(aDur, vDur, slack + 0.064) << starts;
    std::printf("%s: audio %.3f s from %.3f, video %.3f s from %.3f\n", kind, aDur, aStart, vDur,
                vStart);
    EXPECT_NEAR(aStart, vStart, slack) << starts;
    EXPECT_EQ(Command("ffmpeg -nostdin -v error -i " + ts + " -map 0:a -f null -"), "");
    const std::string raw = ts + ".raw";
    Command("ffmpeg -nostdin -v error -y -i " + ts + " -map 0:a -f s16le -ac 1 -ar 8000 " + raw);
    auto bytes = ReadFile(raw);
    std::vector<uint8_t> pcm(bytes.begin(), bytes.end());
    auto decoded = Samples(pcm);
    // Leave out the ends, where the encoder starts and stops.
    ASSERT_GT(decoded.size(), 4000u);
    decoded = std::vector<int16_t>(decoded.begin() + 1600, decoded.end() - 1600);
    EXPECT_NEAR(Frequency(decoded, 8000), 440, 5);
  }
}

TEST_F(SessionTest, UnhandledPairEndsQuietly) {
  tests::TestCameraOptions opt;
  opt.Video = "vp8";
  opt.Audio = "aac";
  auto camera = tests::TestCamera::Start(opt);
  ASSERT_TRUE(camera) << camera.error().Text();
  auto result = Run((*camera)->URL(), 60);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  std::string logs = AllCameraLogs(Data());
  EXPECT_NE(logs.find("VP8 format found"), std::string::npos) << logs;
  EXPECT_NE(logs.find("AAC format found"), std::string::npos);
  EXPECT_NE(logs.find("func FindH264Format:\t{\"error\": "), std::string::npos);
  EXPECT_EQ(logs.find("start recording"), std::string::npos);
  EXPECT_TRUE(Restarts().empty());
  EXPECT_EQ(metrics::ActiveCameras.Value(), 0);
}

// SDP of a camera the writer handles with no row: ends the fallback chains below.
std::string UnhandledSDP() {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=fake\r\nt=0 0\r\n"
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:trackID=1\r\n"
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/8000/1\r\n"
         "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1588;sizelength=13;indexlength=3;"
         "indexdeltalength=3\r\na=control:trackID=2\r\n";
}

TEST_F(SessionTest, FailedDescribeAlternatesAddressesWithTheBackoff) {
  support::ManualClock& clock = HandClock(sys_days{year{2025} / 4 / 1});
  int describes = 0;
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    if (req.Method == "DESCRIBE" && ++describes <= 4) return tests::Respond(req, 404, "Not Found");
    if (req.Method == "DESCRIBE") {
      return tests::Respond(req, 200, "OK", {"Content-Type: application/sdp"}, UnhandledSDP());
    }
    return tests::StandardCamera(req);
  });
  ASSERT_TRUE(server);
  auto result = Run((*server)->URL("/cam/video-2"), 60);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  std::vector<std::string> uris;
  for (const auto& r : (*server)->Requests()) {
    if (r.Method == "DESCRIBE") uris.push_back(r.URI.substr(r.URI.rfind('/') + 1));
  }
  EXPECT_EQ(uris,
            (std::vector<std::string>{"video-2", "video-1", "video-2", "video-1", "video-2"}));
  EXPECT_EQ(clock.Slept(), 500ms + 1s + 2s + 4s);  // the camera's back-off
  // One log file per address for the whole outage, in each address's own directory.
  for (const char* cam : {"video-1", "video-2"}) {
    size_t logs = 0;
    for (const auto& e : fs::directory_iterator(Data() + "/" + cam))
      logs += e.path().extension() == ".log";
    EXPECT_EQ(logs, 1u) << cam;
  }
  EXPECT_NE(AllCameraLogs(Data()).find(
                "medias not found for camera:\t{\"error\": \"bad status code: 404"),
            std::string::npos)
      << AllCameraLogs(Data());
}

TEST_F(SessionTest, UnansweredDescribeIsTriedAgainAtTheSameAddress) {
  HandClock(sys_days{year{2025} / 4 / 1});
  int describes = 0;
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    if (req.Method == "DESCRIBE" && ++describes <= 2) return tests::FakeReply{"", true};
    if (req.Method == "DESCRIBE") {
      return tests::Respond(req, 200, "OK", {"Content-Type: application/sdp"}, UnhandledSDP());
    }
    return tests::StandardCamera(req);
  });
  ASSERT_TRUE(server);
  auto result = Run((*server)->URL("/video-1"), 60);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  for (const auto& r : (*server)->Requests()) {
    if (r.Method == "DESCRIBE") {
      EXPECT_TRUE(r.URI.ends_with("/video-1")) << r.URI;
    }
  }
  EXPECT_EQ(describes, 3);
}

TEST_F(SessionTest, RefusedSetupIsRestartedLikeAnEndedSession) {
  HandClock(sys_days{year{2025} / 4 / 1});
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    if (req.Method == "SETUP") return tests::Respond(req, 500, "Internal Server Error");
    return tests::StandardCamera(req);
  });
  ASSERT_TRUE(server);
  auto result = Run((*server)->URL("/user:pw@x"), 60, 6);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_NE(AllCameraLogs(Data()).find("setup media error:"), std::string::npos);
  EXPECT_EQ(AllCameraLogs(Data()).find("c.Wait() error:"), std::string::npos);
  EXPECT_EQ(Restarts(), std::vector<int64_t>{7});
  EXPECT_EQ(metrics::ActiveCameras.Value(), 0);
}

TEST_F(SessionTest, RequestObserverLogsKeepAlivesOncePlaying) {
  HandClock(sys_days{year{2025} / 4 / 1});
  settings_.Client.Transport = rtsp::Transport::TCP;
  struct Case {
    const char* PublicMethods;
    const char* Record;
  } cases[] = {
      {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER", "\tINFO\tsession/rtsp.cc:"},
      {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN", "\tINFO\tsession/rtsp.cc:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PublicMethods);
    fs::remove_all(Data());
    // A one-second session time-out makes the client keep the session alive every 0.8 s.
    auto server = tests::FakeRTSPServer::Start(
        [&](const rtsp::Request& req) { return tests::StandardCamera(req, c.PublicMethods, 1); });
    ASSERT_TRUE(server);
    std::string keepAlive = std::string(c.PublicMethods).find("GET_PARAMETER") != std::string::npos
                                ? "GET_PARAMETER"
                                : "OPTIONS";
    auto result = Run((*server)->URL("/cam"), 60);
    ASSERT_TRUE((*server)->WaitForRequest("PLAY", 10s));
    if (keepAlive == "OPTIONS") {  // the first OPTIONS opened the connection
      ASSERT_TRUE((*server)->WaitForRequest("OPTIONS", 1s));
    }
    ASSERT_TRUE((*server)->WaitForRequest(keepAlive, 10s));
    (*server)->CloseConnections();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    std::string logs = AllCameraLogs(Data());
    // Said as the writer's own request, never as one from the server.
    EXPECT_EQ(logs.find("from server"), std::string::npos) << logs;
    auto at = logs.find("keep-alive sent:\t{\"request\": \"" + keepAlive + " rtsp://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << logs;
    EXPECT_NE(logs.rfind(c.Record, at), std::string::npos);
    // Nothing sent before PLAY is seen.
    EXPECT_EQ(logs.find("DESCRIBE rtsp://"), std::string::npos) << logs;
  }
}

// The Transport header of the first SETUP a session sends, for each choice of the cameras file.
TEST_F(SessionTest, TransportOfTheCamerasFileIsAskedForAtTheFirstSetup) {
  HandClock(sys_days{year{2025} / 4 / 1});
  using enum config::CameraTransport;
  struct Case {
    config::CameraTransport Transport;
    const char* Want;
  } cases[] = {
      {kTCP, "RTP/AVP/TCP;unicast;interleaved=0-1"},
      {kUDP, "RTP/AVP;unicast;client_port="},
      {kAuto, "RTP/AVP;unicast;client_port="},
  };
  for (const auto& c : cases) {
    auto server = tests::FakeRTSPServer::Start(
        [](const rtsp::Request& req) { return tests::StandardCamera(req); });
    ASSERT_TRUE(server);
    config::CameraConfig camera((*server)->URL("/cam"));
    camera.Transport = c.Transport;
    SetCameras({{"cam", camera}});
    auto result = Run(camera.URL, 60);
    auto setup = (*server)->WaitForRequest("SETUP", 10s);
    ASSERT_TRUE(setup) << setup.error().Text();
    EXPECT_TRUE(std::string(setup->Header.Get("Transport").value_or("")).starts_with(c.Want))
        << setup->Header.Get("Transport").value_or("");
    ASSERT_TRUE((*server)->WaitForRequest("PLAY", 10s));
    (*server)->CloseConnections();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  }
}

// H.264 pictures of 40 ms, a single NAL unit packet each and an IDR one every 25, handed to
// send every interval on a task of its own, at most 5000 of them.
class Pump {
 public:
  static constexpr uint32_t kSSRC = 0x1234abcd;
  using Send = std::function<bool(uint16_t seq, const std::vector<uint8_t>& rtp)>;
  Pump(Send send, milliseconds interval) {
    task_ = std::jthread([this, send = std::move(send), interval](std::stop_token stop) {
      const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
      const std::vector<uint8_t> slice = {0x41, 0x9a, 0x21, 0x6c};
      for (uint16_t n = 0; n < 5000 && !stop.stop_requested(); ++n) {
        auto rtp = tests::MakeRTP(96, n, n * 3600u, kSSRC, true, n % 25 == 0 ? idr : slice);
        if (send(n, rtp)) ++sent_;
        std::this_thread::sleep_for(interval);
      }
    });
  }
  int Sent() const { return sent_.load(); }
  void Stop() {
    task_.request_stop();
    task_.join();
  }

 private:
  std::atomic<int> sent_{0};
  std::jthread task_;
};

// Storage that can't be made when the camera answers (a disk mounted late) ends the attempt but
// not the camera: it is tried again after its wait, and counted.
TEST_F(SessionTest, StorageThatCannotBeMadeIsTriedAgainAfterTheWait) {
  auto server = tests::FakeRTSPServer::Start(
      [](const rtsp::Request& req) { return tests::StandardCamera(req); });
  ASSERT_TRUE(server);
  fs::create_directories(home_ + "/storage");
  std::ofstream(Data()) << "not a directory";
  auto stats = metrics::Camera("cam");
  const double before = stats->Value(metrics::kStartFailures);
  for (int run = 0; run < 2; ++run) {
    auto result = Run((*server)->URL("/cam"), 60);
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());  // nothing to report: the camera goes on
  }
  EXPECT_EQ(Restarts(), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(stats->Value(metrics::kStartFailures) - before, 2);
  EXPECT_EQ((*server)->WaitForRequest("SETUP", 100ms).has_value(), false);
}

// Recording starts at the first key frame after PLAY, not at a minute boundary, in a file named by
// that picture's arrival; a session that ends is started again at once, its files numbered on.
TEST_F(SessionTest, RecordingStartsAtPlayAndAnEndedSessionComesBackAtOnce) {
  settings_.Client.Transport = rtsp::Transport::TCP;
  std::atomic<int> plays{0};
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    plays += req.Method == "PLAY";
    return tests::StandardCamera(req);
  });
  ASSERT_TRUE(server);
  Runtime& rt = Rt();
  std::mutex mu;
  std::vector<support::Clock::Duration> delays;  // guarded by mu
  rt.Spawn = [&](int64_t, support::Clock::Duration delay, std::function<void()> task) {
    std::lock_guard lock(mu);
    delays.push_back(delay);
    if (delays.size() == 1) rt.Wait(delay, std::move(task));  // the first restart only
  };
  auto spawned = [&] {
    std::lock_guard lock(mu);
    return delays.size();
  };
  const auto started = support::SystemClock().Now();
  auto result = Run((*server)->URL("/cam"), 60);
  ASSERT_TRUE((*server)->WaitForRequest("PLAY", 10s));
  Pump pump(
      [&](uint16_t, const std::vector<uint8_t>& rtp) {
        return (*server)->Send(tests::Interleaved(0, rtp)).has_value();
      },
      40ms);
  std::string resDir = Data() + "/cam/resolution";
  auto stored = [&](size_t files) {
    return [&, files] {
      auto all = Segments(resDir);
      return all.size() >= files && !ReadSegment(all.rbegin()->second).Records.empty();
    };
  };
  // Well before the next boundary, whatever the second now.
  ASSERT_TRUE(WaitFor(stored(1), 3s)) << AllCameraLogs(Data());
  (*server)->CloseConnections();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(WaitFor([&] { return plays == 2; }, 10s));
  ASSERT_TRUE(WaitFor(stored(2), 5s)) << AllCameraLogs(Data());
  (*server)->CloseConnections();
  ASSERT_TRUE(WaitFor([&] { return spawned() == 2; }, 20s));
  pump.Stop();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(delays[0], 500ms);  // at once, after a session that played under a minute
    EXPECT_EQ(delays[1], 1s);
  }
  auto files = Segments(resDir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.begin()->first, 0);
  EXPECT_GT(files.rbegin()->first, 0);
  for (const auto& [n, path] : files) {
    auto seg = ReadSegment(path);
    ASSERT_FALSE(seg.Records.empty()) << path;
    EXPECT_TRUE(HasNal(seg.Records[0], 5)) << path;  // from a key frame on
  }
  // Named by the second its first picture came (a key frame a second), not by a boundary.
  std::string first = fs::path(files.begin()->second).filename();
  bool near = false;
  for (int s = 0; s <= 3; ++s) {
    near = near || first.starts_with(camcore::common::TimestampText(started + seconds{s}));
  }
  EXPECT_TRUE(near) << first << " started " << camcore::common::TimestampText(started);
}

// A camera that sends no RTCP at all still has its sound stored, placed by its arrival beside
// the pictures.
TEST_F(SessionTest, SoundWithoutSenderReportsIsStored) {
  settings_.Client.Transport = rtsp::Transport::TCP;
  auto server = tests::FakeRTSPServer::Start([](const rtsp::Request& req) {
    if (req.Method != "DESCRIBE") return tests::StandardCamera(req);
    return tests::Respond(req, 200, "OK",
                          {"Content-Type: application/sdp", "Content-Base: " + req.URI + "/"},
                          tests::H264SDP() +
                              "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                              "a=control:trackID=2\r\n");
  });
  ASSERT_TRUE(server);
  config::CameraConfig entry((*server)->URL("/cam"));
  entry.Audio = true;
  SetCameras({{"cam", entry}});
  auto result = Run(entry.URL, 60);
  ASSERT_TRUE((*server)->WaitForRequest("PLAY", 10s));
  const std::vector<uint8_t> silence(160, 0xff);  // 20 ms of mu-law
  Pump pump(
      [&](uint16_t n, const std::vector<uint8_t>& rtp) {
        for (uint16_t k = 0; k < 2; ++k) {
          const uint16_t seq = static_cast<uint16_t>(2 * n + k);
          auto sound = tests::MakeRTP(0, seq, seq * 160u, 0x5eed, false, silence);
          if (!(*server)->Send(tests::Interleaved(2, sound))) return false;
        }
        return (*server)->Send(tests::Interleaved(0, rtp)).has_value();
      },
      40ms);
  std::string resDir = Data() + "/cam/resolution";
  auto audioRecords = [&] {
    size_t n = 0;
    for (const auto& [k, path] : Segments(resDir)) {
      for (uint8_t t : ReadSegment(path).Types) n += t == 23;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return audioRecords() >= 25; }, 10s)) << AllCameraLogs(Data());
  (*server)->CloseConnections();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  pump.Stop();
  std::string logs = AllCameraLogs(Data());
  EXPECT_NE(logs.find("audio recorded:\t{\"format\": \"G711\"}"), std::string::npos) << logs;
}

// A camera on UDP that loses 2 % of its packets: the session moves to TCP within the loss window,
// the file ending at the move, and stays there, also for the next session of the camera.
TEST_F(SessionTest, AutoTransportMovesToTcpBetweenTwoFilesAfterSustainedLoss) {
  settings_.LossWindow = 1s;
  auto stats = metrics::Camera("cam");
  const double lostBefore = stats->Value(metrics::kPacketsLost);
  std::atomic<bool> overTCP{false};
  std::atomic<int> setups{0}, tcpSetups{0}, plays{0};
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    if (req.Method == "SETUP") {
      ++setups;
      tcpSetups += req.Header.Get("Transport").value_or("").find("TCP") != std::string_view::npos;
    }
    if (req.Method == "PLAY") {
      ++plays;
      overTCP = tcpSetups > 0;
    }
    return tests::StandardCamera(req);
  });
  ASSERT_TRUE(server);
  // Minute files: the move comes within the window that saw the loss, not at a boundary.
  auto result = Run((*server)->URL("/cam"), 60);
  auto setup = (*server)->WaitForRequest("SETUP", 10s);
  ASSERT_TRUE(setup);
  std::string transport(setup->Header.Get("Transport").value_or(""));
  auto at = transport.find("client_port=");
  ASSERT_NE(at, std::string::npos) << transport;
  const auto port = static_cast<uint16_t>(std::stoi(transport.substr(at + 12)));
  ASSERT_TRUE((*server)->WaitForRequest("PLAY", 10s));
  // Every 50th packet is lost while on UDP.
  Pump pump(
      [&](uint16_t n, const std::vector<uint8_t>& rtp) {
        if (overTCP) return (*server)->Send(tests::Interleaved(0, rtp)).has_value();
        return n % 50 == 49 || (*server)->SendUDP(port, rtp).has_value();
      },
      4ms);
  std::string resDir = Data() + "/cam/resolution";
  ASSERT_TRUE(WaitFor([&] { return overTCP && Segments(resDir).size() >= 2; }, 10s))
      << AllCameraLogs(Data());
  // The camera's metrics tell the transport in use and the packets lost over UDP.
  EXPECT_TRUE(WaitFor([&] { return stats->Value(metrics::kTransportTCP) == 1; }, 5s));
  EXPECT_GT(stats->Value(metrics::kPacketsLost), lostBefore);
  (*server)->CloseConnections();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  pump.Stop();

  EXPECT_EQ(tcpSetups, 1);
  std::string logs = AllCameraLogs(Data());
  // Once, with the loss measured: 1 in 50, give or take the window's edges (a busy machine
  // sends fewer packets in a window).
  const std::string said = "packet loss over UDP, moving to TCP:\t{\"loss\": \"";
  auto move = logs.find(said);
  ASSERT_NE(move, std::string::npos) << logs;
  EXPECT_EQ(logs.find(said, move + 1), std::string::npos);
  double percent = std::stod(logs.substr(move + said.size()));
  EXPECT_GT(percent, 100 * kMaxUDPLoss);
  EXPECT_LT(percent, 4);
  EXPECT_NE(logs.find(" packets in 1s)\"}", move), std::string::npos);
  // Inside a file pictures follow each other (a step of two where a packet was lost): the
  // pause of the move, and the stream's times starting again, lie between two files, and times
  // go on growing across it.
  int64_t last = -1;
  for (const auto& [n, path] : Segments(resDir)) {
    auto seg = ReadSegment(path);
    EXPECT_TRUE(seg.Ok) << path;
    ASSERT_FALSE(seg.Records.empty()) << path;
    EXPECT_TRUE(HasNal(seg.Records[0], 5)) << path;
    if (last >= 0) {
      EXPECT_GT(seg.Records[0].Pts, last) << path;
    }
    for (size_t i = 1; i < seg.Records.size(); ++i) {
      int64_t step = seg.Records[i].Pts - seg.Records[i - 1].Pts;
      EXPECT_TRUE(step == 3600 || step == 7200) << path << " record " << i << " step " << step;
    }
    last = seg.Records.back().Pts;
  }

  // The camera's next session asks for TCP at once.
  auto next = Run((*server)->URL("/cam"), 2);
  ASSERT_TRUE(WaitFor([&] { return plays == 3; }, 10s));
  EXPECT_EQ(tcpSetups, 2);
  EXPECT_EQ(setups, 3);
  (*server)->CloseConnections();
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
}

// The camera keeps sending while it answers TEARDOWN: what the packet handler uses must still
// be there (the sanitizer pass watches the rest), and no packet is a write error.
TEST_F(SessionTest, PacketsDuringTeardownFindTheRecordingStillThere) {
  settings_.Client.Transport = rtsp::Transport::TCP;
  std::atomic<Pump*> pump{nullptr};
  std::atomic<int> sentBeforeTeardown{-1}, sentAfterTeardown{-1};
  auto server = tests::FakeRTSPServer::Start([&](const rtsp::Request& req) {
    if (req.Method == "TEARDOWN") {
      sentBeforeTeardown = pump.load()->Sent();
      std::this_thread::sleep_for(400ms);
      sentAfterTeardown = pump.load()->Sent();
    }
    return tests::StandardCamera(req);
  });
  ASSERT_TRUE(server);
  auto result = Run((*server)->URL("/cam"), 1);
  ASSERT_TRUE((*server)->WaitForRequest("PLAY", 10s));
  Pump p(
      [&](uint16_t, const std::vector<uint8_t>& rtp) {
        return (*server)->Send(tests::Interleaved(0, rtp)).has_value();
      },
      2ms);
  pump = &p;
  ASSERT_TRUE(WaitFor([&] { return p.Sent() >= 100; }, 5s));
  // A BYE for the stream's source ends the session; its TEARDOWN follows.
  const std::vector<uint8_t> bye = {0x81, 203, 0x00, 0x01, 0x12, 0x34, 0xab, 0xcd};
  ASSERT_TRUE((*server)->Send(tests::Interleaved(1, bye)));
  ASSERT_TRUE((*server)->WaitForRequest("TEARDOWN", 10s));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  p.Stop();
  EXPECT_GT(sentAfterTeardown - sentBeforeTeardown, 50) << "the window was not exercised";
  std::string logs = AllCameraLogs(Data());
  EXPECT_EQ(logs.find("write segment error:"), std::string::npos) << logs;
  size_t records = 0;
  for (const auto& e : fs::recursive_directory_iterator(Data())) {
    if (e.path().extension() != ".tavex") continue;
    auto seg = ReadSegment(e.path());
    EXPECT_TRUE(seg.Ok) << e.path();
    records += seg.Records.size();
  }
  EXPECT_GT(records, 0u);
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SessionTest, HundredRestartsLeaveNoDescriptorOpen) {
  HandClock(sys_days{year{2025} / 4 / 1});
  settings_.Client.Transport = rtsp::Transport::TCP;
  // The camera goes away right after its answer to PLAY.
  auto server = tests::FakeRTSPServer::Start([](const rtsp::Request& req) {
    tests::FakeReply reply = tests::StandardCamera(req);
    reply.Close = req.Method == "PLAY";
    return reply;
  });
  ASSERT_TRUE(server);
  auto once = [&](int64_t number) {
    auto result = Run((*server)->URL("/cam"), 60, number);
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
  };
  once(-1);
  size_t before = OpenFds();
  for (int i = 0; i < 100 && !HasFatalFailure(); ++i) once(i * 10);
  EXPECT_EQ(OpenFds(), before);
  EXPECT_EQ(Restarts().size(), 101u);
  EXPECT_EQ(metrics::ActiveCameras.Value(), 0);
  std::string logs = AllCameraLogs(Data());
  EXPECT_NE(logs.find("c.Wait() error:"), std::string::npos) << logs.substr(0, 2000);
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A closed port of loopback: a connection to it is refused.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Cameras that are not there cost no thread each: many on a closed port and more than the
// control threads on a server that takes the connection and never answers, each tried again and
// again, on real timers. A camera that answers still starts at once among them.
TEST_F(SessionTest, UnreachableCamerasKeepTheThreadsBoundedAndAreRetried) {
  constexpr int kRefused = 200, kSilent = 160;
  settings_.Client.ReadTimeout = 1s;
  settings_.Client.WriteTimeout = 1s;
  settings_.Backoff.First = 50ms;
  settings_.Backoff.Max = 200ms;
  // Once stopping, a chain ends at its next wait.
  std::atomic<bool> stopping{false};
  std::atomic<int> stopped{0};
  Runtime& rt = Rt();
  rt.Wait = [&](support::Clock::Duration d, std::function<void()> next) {
    if (stopping) {
      ++stopped;
      return;
    }
    rt.Loop().After(d, std::move(next));
  };
  auto silent =
      tests::FakeRTSPServer::Start([](const rtsp::Request&) { return tests::FakeReply{}; });
  ASSERT_TRUE(silent);
  const uint16_t closed = ClosedPort();
  std::vector<std::string> names;
  const size_t before = Threads();
  testing::internal::CaptureStderr();
  for (int i = 0; i < kRefused + kSilent; ++i) {
    names.push_back(fmt::format("cam{}", i));
    std::string link = i < kRefused ? fmt::format("rtsp://127.0.0.1:{}/{}", closed, names.back())
                                    : (*silent)->URL("/" + names.back());
    startRTSP(rt, CameraOf(link), 60, link, -1, [](support::Status) {});
  }
  size_t most = Threads();
  auto tried = [&](int connections) {
    return [&, connections] {
      most = std::max(most, Threads());
      return (*silent)->Connections() >= connections;
    };
  };
  // Every silent camera tried once, and tried again from then on.
  EXPECT_TRUE(WaitFor(tried(kSilent + 32), 30s));
  // Behind the silent ones, it would wait several read time-outs for its DESCRIBE and as many
  // for its PLAY.
  auto camera = tests::FakeRTSPServer::Start(
      [](const rtsp::Request& req) { return tests::StandardCamera(req); });
  ASSERT_TRUE(camera);
  auto result = Run((*camera)->URL("/reachable"), 1);
  EXPECT_TRUE((*camera)->WaitForRequest("PLAY", 3s));
  (*camera)->CloseConnections();
  EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(WaitFor(tried(2 * kSilent), 60s));
  stopping = true;
  EXPECT_TRUE(WaitFor([&] { return stopped == kRefused + kSilent; }, 30s));
  testing::internal::GetCapturedStderr();
  // The control threads, the loop and its helpers: no client reads on a thread of its own.
  EXPECT_LE(most, before + kControlThreads + 16) << "before " << before;
  auto tries = [&](const std::string& name) {
    std::string logs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(CameraDir(name), ec)) logs += ReadFile(e.path());
    size_t n = 0;
    for (size_t at = logs.find("medias not found for camera:"); at != std::string::npos;
         at = logs.find("medias not found for camera:", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::ranges::all_of(names, [&](const std::string& n) { return tries(n) >= 2; });
      },
      5s));
}

}  // namespace
}  // namespace writer::ingest::session
