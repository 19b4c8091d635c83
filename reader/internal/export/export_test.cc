// Exports of minutes converted as the reader converts them (H.264 with B-frames, sound), checked
// with ffmpeg: the pictures of a range are the recorded pictures of those times, the sound lasts
// as long as the pictures, byte ranges and the command line give the same bytes as the API.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "media/h264/annexb.h"
#include "media/h264/dts_extractor.h"
#include "media/h264/nalu.h"
#include "reader/internal/export/api.h"
#include "reader/internal/export/plan.h"
#include "reader/internal/export/times.h"
#include "reader/internal/frames/frames.h"
#include "reader/internal/unpacker/proc.h"
#include "support/http/server.h"
#include "support/log/logger.h"
#include "support/testing/subprocess.h"
#include "writer/pkg/storage/file.h"

namespace reader::exporter {
namespace {

namespace fs = std::filesystem;
using AccessUnit = std::vector<std::vector<uint8_t>>;
using Bytes = std::vector<uint8_t>;

// One picture at 25 fps in 90 kHz ticks: 90000 / 25.
constexpr int64_t kFrame = 3600;

struct Unit {
  AccessUnit Nalus;
  int64_t Pts;  // from the picture order count, 25 fps
};

// 4 s of 160x120 H.264 at 25 fps, two B-frames, an IDR picture a second.
std::vector<Unit> makeClip(const std::string& dir) {
  const std::string out = dir + "/clip.h264";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 4 -c:v libx264 "
      "-preset ultrafast -pix_fmt yuv420p -bf 2 -g 25 -sc_threshold 0 -x264-params aud=1 -f h264 " +
      out;
  // An empty clip tells the caller that ffmpeg failed; the size check in SetUpTestSuite then stops
  // the setup.
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string data = support::test::ReadFile(out);
  auto aus =
      h264::CopyAccessUnits(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  std::vector<Unit> units;
  std::optional<h264::Sps> sps;
  // Index of the latest IDR picture, from which the picture order count starts again at 0.
  int64_t gop = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    int64_t poc = 0;
    for (const auto& n : aus[i]) {
      // Slice headers can be read only with the SPS in force, so it is kept from the first one on
      // and replaced by later ones.
      if (h264::IsType(n, h264::NaluType::kSps)) sps = *h264::ParseSps(n);
      if (h264::IsType(n, h264::NaluType::kIdr)) gop = static_cast<int64_t>(i);
      if ((h264::IsType(n, h264::NaluType::kIdr) || h264::IsType(n, h264::NaluType::kNonIdr)) &&
          sps) {
        poc = *h264::SlicePicOrderCntLsb(n, *sps);
      }
    }
    // The count goes up by two for each picture shown, so half of it is the place within the
    // group. A picture with count 4 after the IDR at index 25 is shown 27th from zero, at 27 *
    // 3600 = 97200, whatever its place in the stream.
    units.push_back({aus[i], (gop + poc / 2) * kFrame});
  }
  return units;
}

// A segment file of units [first, end) at pts0 on, with 8 kHz sound (a tone) recorded beside.
void writeSegment(const std::string& path, const std::vector<Unit>& units, size_t first, size_t end,
                  int64_t pts0) {
  auto file = writer::storage::File::Create(path);
  ASSERT_TRUE(file) << file.error().Text();
  // The file begins with the length and the text of a name, then comes the header, then the
  // packets; the converter reads them in this order.
  ASSERT_TRUE(writer::storage::WriteInt32(*file, 4));
  ASSERT_TRUE(file->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("cam1"), 4)));
  writer::storage::Segment seg;
  seg.Date = "10-00-00_02-01-2027";
  seg.Duration = "60";
  ASSERT_TRUE(writer::storage::WriteHeader(*file, seg));
  // Makes the first unit land on pts0. For units from 50 on, the base is 50 * 3600 = 180000.
  const int64_t base = units[first].Pts;
  for (size_t k = first; k < end; ++k) {
    seg.Packet = {};
    seg.Packet.Type = writer::storage::kH264AccessUnit;
    seg.Packet.Pts = pts0 + units[k].Pts - base;
    seg.Packet.H264AUs = units[k].Nalus;
    ASSERT_TRUE(writer::storage::WriteInterleavedPacket(*file, seg));
    // The sound follows the index k and not the picture's Pts, which jumps back and forth with
    // B-frames; sound times have to rise steadily.
    const int64_t t = pts0 + static_cast<int64_t>(k - first) * kFrame;  // 320 samples a picture
    seg.Packet = {};
    seg.Packet.Type = writer::storage::kAudioSamples;
    // From 90 kHz ticks to samples at 8 kHz: a picture of 3600 ticks is 320 samples, or 40 ms.
    seg.Packet.Pts = t * 8000 / 90000;
    for (int i = 0; i < 320; ++i) {
      // The phase comes from the absolute sample number, so the tone runs on without a break from
      // packet to packet.
      const auto v = static_cast<int16_t>(8000 * std::sin((seg.Packet.Pts + i) * 0.3));
      // 16-bit samples are written low byte first.
      seg.Packet.LPCMSamples.push_back(static_cast<uint8_t>(v & 0xFF));
      seg.Packet.LPCMSamples.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    ASSERT_TRUE(writer::storage::WriteInterleavedPacket(*file, seg));
  }
  ASSERT_TRUE(file->Close());
}

// Returns standard output only, so a caller that wants the error messages adds 2>&1 to its
// command. If the command cannot be started the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One checksum for each decoded picture, in the order shown. Two files with equal lists show the
// same pictures, however they are packed.
std::vector<std::string> frameMd5(const std::string& file) {
  std::vector<std::string> md5;
  std::istringstream in(run("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v -f framemd5 -"));
  for (std::string line; std::getline(in, line);) {
    // Lines starting with # are the format's header.
    if (line.empty() || line[0] == '#') continue;
    // The checksum is the last column, after a comma and a space.
    md5.push_back(line.substr(line.rfind(',') + 2));
  }
  return md5;
}

// From the first decoded frame to the end of the last one (frames of equal length), as ffmpeg
// shows them.
double duration(const std::string& file, const char* stream) {
  std::istringstream in(run(std::string("ffprobe -v error -select_streams ") + stream +
                            " -show_entries frame=pts_time -of csv=p=0 '" + file + "'"));
  std::vector<double> pts;
  for (std::string line; std::getline(in, line);) pts.push_back(std::atof(line.c_str()));
  // One timestamp gives no distance between frames, so no length can be worked out.
  if (pts.size() < 2) return 0;
  std::sort(pts.begin(), pts.end());
  // The span from first to last start leaves out the last frame's own length, and n / (n - 1) adds
  // it back: 71 frames 0.04 s apart span 2.8 s and give 2.84 s.
  return (pts.back() - pts.front()) * static_cast<double>(pts.size()) /
         static_cast<double>(pts.size() - 1);
}

void writeBytes(const std::string& path, std::string_view b) { std::ofstream(path) << b; }

// One recorded picture: its wall-clock time (ms) and checksum.
struct Shown {
  int64_t WallMs;
  std::string Md5;
};

// Recording and converting are done once for the suite, since they run ffmpeg several times. The
// tests share the data directory and the list of recorded pictures, and only add output files
// beside the data. The reference checksums come from the converted minutes themselves, so a test
// compares an export with what its source shows.
class ExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves root_ null, by which SetUp knows to skip each test.
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) return;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    root_ = new std::string(support::test::MakeTempDir("export_test"));
    data_ = new std::string(*root_ + "/data");
    const std::string res = *data_ + "/cam1/high";
    fs::create_directories(res);
    // Stays empty: a resolution that exists but has nothing recorded.
    fs::create_directories(*data_ + "/cam1/low");
    auto clip = makeClip(*root_);
    ASSERT_EQ(clip.size(), 100u);
    // A session of two minutes (2 s each here), then a writer restart 6 s later.
    struct Minute {
      const char* Name;
      size_t First, End;
      int64_t Pts0;
    };
    // The second minute goes on from the first, 50 pictures later in both name and timestamps. The
    // third is numbered 1 again and starts at timestamp 0, as after a restart, so only its name
    // places it in time.
    const Minute minutes[] = {
        {"10-00-00_02-01-2027_videoFragment_1", 0, 50, 900000},
        {"10-00-02_02-01-2027_videoFragment_2", 50, 100, 900000 + 50 * kFrame},
        {"10-00-10_02-01-2027_videoFragment_1", 0, 100, 0},
    };
    shown_ = new std::vector<Shown>;
    for (const auto& m : minutes) {
      const std::string name = std::string(m.Name) + ".tavex";
      writeSegment(res + "/" + name, clip, m.First, m.End, m.Pts0);
      auto c = unpacker::convertSegment(res, name, support::log::Discard());
      ASSERT_EQ(c.Result, unpacker::Conversion::kDone);
      const std::string ts = res + "/" + m.Name + ".ts";
      // The export works from this index, so the conversion has to leave one beside the .ts file.
      ASSERT_TRUE(fs::exists(frames::IndexPath(ts)));
      // The recorded pictures in presentation order, at the times of their minute.
      auto index = frames::Load(ts);
      ASSERT_TRUE(index);
      std::vector<int64_t> pts;
      for (const auto& f : index->Video) pts.push_back(f.Pts);
      // Decoded checksums come in the order shown, so the timestamps have to be sorted before the
      // two lists can be paired by position.
      std::sort(pts.begin(), pts.end());
      auto md5 = frameMd5(ts);
      ASSERT_EQ(md5.size(), pts.size());
      const int64_t nameMs = *NameTime(m.Name);
      for (size_t i = 0; i < pts.size(); ++i) {
        // The first picture shown gets the time in the minute's name, and the others follow by
        // their distance from it; 90 ticks are one millisecond, so the next picture is 40 ms
        // later.
        shown_->push_back({nameMs + (pts[i] - pts[0]) / 90, md5[i]});
      }
    }
  }
  static void TearDownTestSuite() {
    // Setting KEEP in the environment leaves the files in place for a look after the run.
    if (root_ && !std::getenv("KEEP")) fs::remove_all(*root_);
    delete root_;
    delete data_;
    delete shown_;
    root_ = data_ = nullptr;
    shown_ = nullptr;
  }
  void SetUp() override {
    if (root_ == nullptr) GTEST_SKIP() << "no ffmpeg";
  }

  // The pictures an export of the range should show: the one at fromMs is included, the one at
  // toMs is not, as in the API.
  static std::vector<std::string> expected(int64_t fromMs, int64_t toMs) {
    std::vector<std::string> out;
    for (const Shown& s : *shown_) {
      if (s.WallMs >= fromMs && s.WallMs < toMs) out.push_back(s.Md5);
    }
    return out;
  }

  // Reads the whole export in pieces of 100000 bytes, each from the offset reached so far, and
  // checks that the total is the size announced beforehand.
  static std::string exportBytes(int64_t fromMs, int64_t toMs) {
    auto ex = Export::Make(*data_ + "/cam1/high", fromMs, toMs);
    EXPECT_TRUE(ex) << ex.error().Text();
    if (!ex) return {};
    std::string out;
    std::vector<uint8_t> buf(100000);
    // The guard ends the loop even if reads keep giving too little.
    for (int guard = 0; guard < 100000 && out.size() < (*ex)->Size(); ++guard) {
      auto n = (*ex)->Read(out.size(), buf);
      EXPECT_TRUE(n) << n.error().Text();
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(out.size(), (*ex)->Size());
    return out;
  }

  static std::string* root_;
  static std::string* data_;
  static std::vector<Shown>* shown_;
};

std::string* ExportTest::root_ = nullptr;
std::string* ExportTest::data_ = nullptr;
std::vector<Shown>* ExportTest::shown_ = nullptr;

const int64_t kStart = 1798884000000;  // 2027-01-02T10:00:00Z

TEST_F(ExportTest, PicturesAndSoundOfTheRange) {
  struct Case {
    const char* Name;
    int64_t From, To;  // ms after kStart
  };
  // At 40 ms a picture, the cases hold 71, 25 + 38 and 5 + 10 pictures. The second spans 8.52 s of
  // wall-clock time but plays for 2.52 s, since time without video is left out.
  const Case cases[] = {
      // Both ends between key frames, across the two minutes of one session.
      {"across minutes", 280, 3120},
      // From the first session over the restart into the second: the parts follow each other.
      {"across a restart", 3000, 11520},
      // Into the gap and out: only what was recorded.
      {"over a gap", 3800, 10400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = *root_ + "/" + std::to_string(c.From) + ".mp4";
    writeBytes(file, exportBytes(kStart + c.From, kStart + c.To));
    // Decodes the whole file and discards the result; even a warning makes the output non-empty
    // and fails the check.
    auto check = run("ffmpeg -nostdin -v warning -i '" + file + "' -f null - 2>&1");
    EXPECT_EQ(check, "");
    const auto want = expected(kStart + c.From, kStart + c.To);
    ASSERT_FALSE(want.empty());
    // The first range starts at 280 ms, while decoding has to begin at the key frame at 0. The 7
    // pictures between them must not be shown, and a list that included them would differ here.
    EXPECT_EQ(frameMd5(file), want);
    const double video = duration(file, "v:0");
    EXPECT_NEAR(video, static_cast<double>(want.size()) * 0.04, 0.02);  // within half a frame
    // Sound comes in AAC frames of 1024 samples, so its end can miss the end of the pictures by up
    // to one frame, 128 ms at 8 kHz.
    EXPECT_NEAR(duration(file, "a:0"), video, 1024.0 / 8000);
  }
}

TEST_F(ExportTest, HttpAnswersRangesAndTheCommandLineWritesTheSameBytes) {
  // No archive is given: exports are laid out from the data directory and do not need one.
  auto server = support::http::Server::Start({{"127.0.0.1", 0, Routes({*data_, nullptr})}});
  ASSERT_TRUE(server) << server.error().Text();
  httplib::Client client("127.0.0.1", (*server)->Port(0));
  const std::string from = "2027-01-02T10:00:00.280Z";
  // The two ends are written in the two accepted forms, RFC 3339 and Unix seconds with a fraction;
  // they mean 280 and 3120 ms after kStart.
  const std::string to = "1798884003.12";
  const std::string query = "/api/export?camera=cam1&resolution=high&from=" + from + "&to=" + to;
  auto whole = client.Get(query);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  // The times in the file name are cut to whole seconds, so 00.280 becomes 100000.
  EXPECT_EQ(whole->get_header_value("Content-Disposition"),
            "attachment; filename=\"cam1_20270102T100000Z_20270102T100003Z.mp4\"");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->body, exportBytes(kStart + 280, kStart + 3120));

  // The first 100 bytes, a long piece from the middle and the last 10 bytes. Both ends of a Range
  // header are included, hence the + 1 in the comparison.
  for (auto [first, last] : {std::pair<size_t, size_t>{0, 99},
                             {1000, 70000},
                             {whole->body.size() - 10, whole->body.size() - 1}}) {
    auto part =
        client.Get(query, httplib::Headers{{"Range", fmt::format("bytes={}-{}", first, last)}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, whole->body.substr(first, last - first + 1));
  }

  const std::string out = *root_ + "/cli.mp4";
  const std::string argv[] = {"--camera", "cam1", "--resolution", "high", "--from", from,
                              "--to",     to,     "-o",           out};
  // Holds pointers into the strings of argv, which therefore has to stay alive through the call.
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  EXPECT_EQ(RunExportCommand(args, *data_), 0);
  // The same range by either way must give identical bytes, so nothing in the file may depend on
  // when or how it was made.
  EXPECT_EQ(support::test::ReadFile(out), whole->body);
}

TEST_F(ExportTest, BadRequestsAreRefusedWithAMessage) {
  auto server = support::http::Server::Start({{"127.0.0.1", 0, Routes({*data_, nullptr})}});
  ASSERT_TRUE(server) << server.error().Text();
  httplib::Client client("127.0.0.1", (*server)->Port(0));
  const std::string ok = "from=1798884000&to=1798884003";
  // Missing or unusable parameters are 400, unknown names and empty ranges 404. Some of the names
  // would lead to real directories if joined into a path, such as cam1/high with "." or cam1 with
  // "../..", but they are in no listing and so count as unknown. The recordings request with from
  // after to is refused even without an archive, because the checks come first.
  const std::pair<std::string, int> cases[] = {
      {"/api/export?camera=cam1&resolution=high", 400},
      {"/api/export?camera=cam1&resolution=high&from=x&to=1798884003", 400},
      {"/api/export?camera=cam1&resolution=high&from=1798884003&to=1798884000", 400},
      {"/api/export?camera=cam1&resolution=high&from=1798884000&to=1798984000", 400},  // > 24 h
      {"/api/export?resolution=high&" + ok, 400},
      {"/api/export?camera=cam2&resolution=high&" + ok, 404},
      {"/api/export?camera=..&resolution=cam1&" + ok, 404},
      {"/api/export?camera=cam1%2Fhigh&resolution=.&" + ok, 404},
      {"/api/export?camera=cam1&resolution=..%2F..&" + ok, 404},
      {"/api/export?camera=cam1&resolution=low&" + ok, 404},  // nothing recorded
      {"/api/export?camera=cam1&resolution=high&from=1798884004.5&to=1798884009", 404},  // gap
      {"/api/recordings?camera=cam9&resolution=high", 404},
      {"/api/recordings?camera=cam1&resolution=high&from=1&to=0", 400},
  };
  for (const auto& [path, status] : cases) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    // Clients find the reason under the same key whichever check refused them.
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"")) << path << ": " << r->body;
  }
}

TEST_F(ExportTest, CamerasAndRecordings) {
  auto archive = std::make_shared<camcore::gen::CameraArchive>(
      *data_, "cam1", support::log::Discard(), camcore::gen::ArchiveOptions{});
  // The recordings route takes its ranges from this archive and not from a scan of its own, so it
  // is loaded before the first request.
  archive->Load("high");
  auto server = support::http::Server::Start(
      {{"127.0.0.1", 0,
        Routes({*data_, [&](const std::string& c) { return c == "cam1" ? archive : nullptr; }})}});
  ASSERT_TRUE(server) << server.error().Text();
  httplib::Client client("127.0.0.1", (*server)->Port(0));
  auto cams = client.Get("/api/cameras");
  ASSERT_TRUE(cams);
  // Keys come out in alphabetical order because the JSON library keeps objects sorted. The empty
  // resolution low is listed too, with no codec and a size of 0.
  EXPECT_EQ(cams->body,
            "[{\"name\":\"cam1\",\"resolutions\":[{\"codec\":\"avc1.4D400B,mp4a.40.2\","
            "\"height\":120,\"label\":\"high\",\"width\":160},{\"codec\":\"\",\"height\":0,"
            "\"label\":\"low\",\"width\":0}]}]\n");
  auto rec = client.Get("/api/recordings?camera=cam1&resolution=high");
  ASSERT_TRUE(rec);
  // The first two minutes of 2 s each touch and become one range of 4 s. The third starts 6 s
  // after their end, far beyond the 1.5 s allowed, and stays apart.
  EXPECT_EQ(rec->body,
            "[{\"end\":\"2027-01-02T10:00:04.000Z\",\"start\":\"2027-01-02T10:00:00.000Z\"},"
            "{\"end\":\"2027-01-02T10:00:14.000Z\",\"start\":\"2027-01-02T10:00:10.000Z\"}]\n");
  auto clipped = client.Get(
      "/api/recordings?camera=cam1&resolution=high&from=2027-01-02T10:00:01Z&to=1798884011.5");
  ASSERT_TRUE(clipped);
  // The bounds cut into both ranges: the first now starts at 10:00:01, and the second ends at 11.5
  // s, the fraction of the Unix time being kept.
  EXPECT_EQ(clipped->body,
            "[{\"end\":\"2027-01-02T10:00:04.000Z\",\"start\":\"2027-01-02T10:00:01.000Z\"},"
            "{\"end\":\"2027-01-02T10:00:11.500Z\",\"start\":\"2027-01-02T10:00:10.000Z\"}]\n");
}

}  // namespace
}  // namespace reader::exporter
