#include "writer/internal/ingest/session/recorder.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/event/loop.h"
#include "support/log/capture_testing.h"
#include "support/testing/subprocess.h"

namespace writer::ingest::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Nalus = std::vector<std::vector<uint8_t>>;

const std::vector<uint8_t> kSps = {0x67, 0x42, 0x00, 0x1e};
const std::vector<uint8_t> kPps = {0x68, 0xce, 0x3c, 0x80};
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84};
const std::vector<uint8_t> kSlice = {0x41, 0x9a};

// What a segment file holds, read with the layout the writer uses.
struct Parsed {
  std::string StreamId, Date, Duration;
  std::vector<std::pair<int64_t, Nalus>> Records;
  std::vector<std::pair<int64_t, std::string>> Audio;  // type 23: pts, sample bytes
  bool Clean = false;                                  // ended exactly after a record
};

Parsed Parse(const std::string& path) {
  std::string d = support::test::ReadFile(path);
  Parsed p;
  size_t at = 0;
  auto need = [&](size_t n) { return at + n <= d.size(); };
  auto i32 = [&] {
    int32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    at += 4;
    return v;
  };
  auto text = [&](std::string& out) {
    if (!need(4)) return false;
    int32_t n = i32();
    if (n < 0 || !need(static_cast<size_t>(n))) return false;
    out = d.substr(at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
  };
  if (!text(p.StreamId) || !need(4)) return p;
  i32();  // header length
  if (!text(p.Date) || !text(p.Duration)) return p;
  while (at < d.size()) {
    if (!need(4)) return p;
    size_t len = static_cast<size_t>(i32());
    size_t end = at + len;
    if (end > d.size() || !need(4 + 1 + 8 + 4)) return p;
    i32();  // packet count
    const uint8_t type = static_cast<uint8_t>(d[at]);
    at += 1;
    int64_t pts = 0;
    std::memcpy(&pts, d.data() + at, 8);
    at += 8;
    if (type == 23) {
      std::string samples;
      if (!text(samples) || at != end) return p;
      p.Audio.emplace_back(pts, std::move(samples));
      continue;
    }
    int32_t count = i32();
    Nalus nalus;
    for (int32_t k = 0; k < count; ++k) {
      std::string nal;
      if (!text(nal)) return p;
      nalus.emplace_back(nal.begin(), nal.end());
    }
    if (at != end) return p;
    p.Records.emplace_back(pts, std::move(nalus));
  }
  p.Clean = true;
  return p;
}

// Lets files of this process grow to bytes at most while it lives; writes past that fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uintmax_t bytes) : old_(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }

 private:
  sighandler_t old_;
  rlimit saved_{};
};

class RecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = support::test::MakeTempDir("orv_rec_");
    name_.Path = root_ + "/data/cam1/1920-1080";
    name_.Name = "videoFragment";
    name_.Number = 6;  // the first file is 7
    name_.Duration = 60;
    fs::create_directories(name_.Path);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { fs::remove_all(root_); }

  RecorderConfig Config() {
    RecorderConfig cfg;
    cfg.CameraName = "cam1";
    cfg.Period = 60;
    cfg.FileName = &name_;
    cfg.CamLog = camLog_;
    cfg.MainLog = mainLog_;
    cfg.Clock = &clock_;
    return cfg;
  }
  std::string Path(int n, const std::string& time) {
    return name_.Path + "/" + time + "_videoFragment_" + std::to_string(n) + ".tavex";
  }

  using Capture = support::log::test::CaptureSink;
  std::shared_ptr<Capture> cam_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> main_ = std::make_shared<Capture>();
  support::log::LoggerPtr camLog_ = support::log::test::CaptureLogger(cam_);
  support::log::LoggerPtr mainLog_ = support::log::test::CaptureLogger(main_);
  std::string root_;
  camcore::common::FileName name_;
  support::ManualClock clock_{sys_days{year{2025} / 4 / 1} + hours{14} + minutes{5}};
};

TEST_F(RecorderTest, FirstFileHasStreamIdHeaderAndOneRecordPerAccessUnit) {
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  rec.Write(9000, {kSps, kPps, kIdr});
  rec.Write(12600, {kSlice});
  rec.Close();
  Parsed p = Parse(Path(7, "14-05-00_01-04-2025"));
  EXPECT_TRUE(p.Clean);
  EXPECT_EQ(p.StreamId, "cam1");
  EXPECT_EQ(p.Date, "14-05-00_01-04-2025");
  EXPECT_EQ(p.Duration, "60");
  ASSERT_EQ(p.Records.size(), 2u);
  EXPECT_EQ(p.Records[0].first, 9000);
  EXPECT_EQ(p.Records[0].second, (Nalus{kSps, kPps, kIdr}));  // own sets: stored as they came
  EXPECT_EQ(p.Records[1].second, Nalus{kSlice});
}

TEST_F(RecorderTest, RotationWaitsForAnIdrPictureOrTheIdrWait) {
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  rec.Write(0, {kSps, kPps, kIdr});
  clock_.Advance(seconds{60});
  rec.Tick();                 // due
  rec.Write(3600, {kSlice});  // still into file 7
  clock_.Advance(seconds{1});
  rec.Write(7200, {kSps, kPps, kIdr});  // opens file 8 first
  clock_.Advance(seconds{59});
  rec.Tick();
  rec.Write(10800, {kSlice});
  clock_.Advance(seconds{60});
  rec.Tick();  // no IDR long after the boundary: the next access unit swaps
  rec.Write(14400, {kSlice});
  rec.Close();

  auto f7 = Parse(Path(7, "14-05-00_01-04-2025"));
  auto f8 = Parse(Path(8, "14-06-01_01-04-2025"));
  auto f9 = Parse(Path(9, "14-08-00_01-04-2025"));
  ASSERT_EQ(f7.Records.size(), 2u);
  ASSERT_EQ(f8.Records.size(), 2u);
  ASSERT_EQ(f9.Records.size(), 1u);
  EXPECT_EQ(f8.Records[0].first, 7200);
  EXPECT_EQ(f8.Records[0].second.back(), kIdr);
  EXPECT_EQ(f9.Records[0].first, 14400);
  EXPECT_EQ(f8.Date, "14-06-01_01-04-2025");
  EXPECT_NE(cam_->Text().find("\tINFO\t"), std::string::npos);
  EXPECT_NE(cam_->Text().find("new file for recording created\n"), std::string::npos);
}

// A key frame every 7 s: after the boundary the rotation waits for it however far the 2 s wait
// is passed, and, when it was lost, as long as the longest group seen plus a second.
TEST_F(RecorderTest, RotationWaitsForTheKeyFrameAsLongAsTheLongestGroupOfPictures) {
  struct Case {
    const char* Name;
    bool LoseKeyFrame;  // the one due 3 s after the boundary
    int WantStart;      // second of the next file's first access unit
    bool WantIdr;
  } cases[] = {{"comes late", false, 63, true}, {"lost", true, 68, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    name_.Number = 6;
    Recorder rec(Config());
    ASSERT_TRUE(rec.Open());
    const auto start = clock_.Now();
    for (int t = 0; t < 75; ++t) {  // one picture a second
      if (t == 60) rec.Tick();
      const bool key = t % 7 == 0 && !(c.LoseKeyFrame && t == 63);
      rec.Write(int64_t{t} * 90000, key ? Nalus{kSps, kPps, kIdr} : Nalus{kSlice});
      clock_.Advance(seconds{1});
    }
    rec.Close();
    auto files = rec.Files();
    ASSERT_EQ(files.size(), 2u);
    auto next = Parse(files[1]);
    ASSERT_FALSE(next.Records.empty());
    EXPECT_EQ(next.Records[0].first, int64_t{c.WantStart} * 90000);
    EXPECT_EQ(next.Records[0].second.back() == kIdr, c.WantIdr);
    EXPECT_EQ(Parse(files[0]).Records.size(), static_cast<size_t>(c.WantStart));
    for (const auto& f : files) fs::remove(f);
    clock_.Advance(start - clock_.Now() + hours{1});
  }
}

// Open-GOP cameras send IDR pictures rarely; their later groups start at I pictures with a
// recovery point SEI, which start a file as an IDR picture does, parameter sets in front.
TEST_F(RecorderTest, RecoveryPointRotatesLikeAnIdrPicture) {
  const std::vector<uint8_t> recovery = {0x06, 0x06, 0x01, 0xc4, 0x80};  // recovery_frame_cnt 0
  const std::vector<uint8_t> intra = {0x41, 0x88, 0x84};                 // slice_type 7 (I)
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  rec.Write(0, {kSps, kPps, kIdr});
  clock_.Advance(seconds{60});
  rec.Tick();                           // due
  rec.Write(3600, {recovery, kSlice});  // a recovery point on a P slice: still file 7
  clock_.Advance(seconds{1});
  rec.Write(7200, {recovery, intra});  // opens file 8
  rec.Close();

  auto f7 = Parse(Path(7, "14-05-00_01-04-2025"));
  auto f8 = Parse(Path(8, "14-06-01_01-04-2025"));
  ASSERT_EQ(f7.Records.size(), 2u);
  ASSERT_EQ(f8.Records.size(), 1u);
  EXPECT_EQ(f8.Records[0].second, (Nalus{kSps, kPps, recovery, intra}));
}

TEST_F(RecorderTest, ParameterSetsArePutInFrontOfIdrPicturesThatLackThem) {
  auto cfg = Config();
  cfg.Sps = kSps;
  cfg.Pps = kPps;
  Recorder rec(cfg);
  ASSERT_TRUE(rec.Open());
  rec.Write(0, {kIdr});  // sets only in the description
  rec.Write(3600, {kSlice});
  const std::vector<uint8_t> newSps = {0x67, 0x64, 0x00, 0x28};
  rec.Write(7200, {newSps, kPps, kIdr});
  rec.Write(10800, {kIdr});  // the in-band sets win over the description's
  rec.Close();
  auto p = Parse(Path(7, "14-05-00_01-04-2025"));
  ASSERT_EQ(p.Records.size(), 4u);
  EXPECT_EQ(p.Records[0].second, (Nalus{kSps, kPps, kIdr}));
  EXPECT_EQ(p.Records[1].second, Nalus{kSlice});
  EXPECT_EQ(p.Records[2].second, (Nalus{newSps, kPps, kIdr}));
  EXPECT_EQ(p.Records[3].second, (Nalus{newSps, kPps, kIdr}));
}

TEST_F(RecorderTest, TakenNamesAreSkippedAndARemovedDirectoryIsMadeAgain) {
  std::ofstream(Path(7, "14-05-00_01-04-2025")) << "another run's file";
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  EXPECT_EQ(support::test::ReadFile(Path(7, "14-05-00_01-04-2025")), "another run's file");
  rec.Write(0, {kSps, kPps, kIdr});
  fs::remove_all(name_.Path);
  rec.Tick();
  rec.Write(3600, {kSps, kPps, kIdr});
  rec.Close();
  EXPECT_EQ(Parse(Path(8, "14-05-00_01-04-2025")).Records.size(), 0u);  // its file is gone too
  auto p = Parse(Path(9, "14-05-00_01-04-2025"));
  EXPECT_TRUE(p.Clean);
  EXPECT_EQ(p.Records.size(), 1u);
}

TEST_F(RecorderTest, FailedRotationIsTriedAgainAtTheNextIdrPictureAtMostOnceASecond) {
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  rec.Write(0, {kSps, kPps, kIdr});
  // A file where the directory should be: the directory can't be made again.
  fs::remove_all(name_.Path);
  std::ofstream(name_.Path) << "x";
  clock_.Advance(seconds{60});
  rec.Tick();
  rec.Write(3600, {kSps, kPps, kIdr});  // the swap fails: the record stays with the old file
  clock_.Advance(milliseconds{500});
  rec.Write(7200, {kSps, kPps, kIdr});  // too soon to try again
  EXPECT_NE(cam_->Text().find("\tERROR\t"), std::string::npos);
  EXPECT_NE(cam_->Text().find("creating file error:\t{\"error\": "), std::string::npos)
      << cam_->Text();
  EXPECT_NE(main_->Text().find("creating file error:\t{\"error\": "), std::string::npos);
  clock_.Advance(milliseconds{500});
  rec.Write(10800, {kSlice});  // not a picture to start a file with
  // Said once for the run of the same failure, though tried twice.
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("creating file error:", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  fs::remove(name_.Path);
  rec.Write(14400, {kSps, kPps, kIdr});  // a second after the failure: tried again
  rec.Close();
  EXPECT_EQ(count(cam_->Text()), 1u);
  EXPECT_EQ(count(main_->Text()), 1u);
  auto files = rec.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], Path(8, "14-06-01_01-04-2025"));  // the failures used up no number
  ASSERT_EQ(Parse(files[1]).Records.size(), 1u);
  EXPECT_EQ(Parse(files[1]).Records[0].first, 14400);
}

// When the first access unit after a boundary starts the next file: an IDR one, whole or
// damaged, or any one once the IDR picture is overdue (lost whole).
TEST_F(RecorderTest, LossNeverHoldsTheNextFileBack) {
  const std::vector<uint8_t> damagedIdr = {0x65, 0x88};  // only its slice header arrived
  struct Au {
    milliseconds After;  // since the boundary
    writer::ingest::session::Nalus Nalus;
  };
  struct Case {
    const char* Name;
    std::vector<Au> Aus;
    size_t first;  // index of the access unit that starts the new file
  } cases[] = {
      {"whole IDR", {{0ms, {kSlice}}, {500ms, {kSps, kPps, kIdr}}, {540ms, {kSlice}}}, 1},
      {"damaged IDR", {{40ms, {kSlice}}, {80ms, {damagedIdr}}}, 1},
      {"IDR lost, parameter sets came",
       {{40ms, {kSlice}}, {80ms, {kSps, kPps}}, {1960ms, {kSlice}}, {2000ms, {kSlice}}},
       3},
      {"stream stalled past the wait", {{5000ms, {kSlice}}, {5040ms, {kSlice}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(name_.Path);
    fs::create_directories(name_.Path);
    name_.Number = 6;
    Recorder rec(Config());
    ASSERT_TRUE(rec.Open());
    rec.Write(0, {kSps, kPps, kIdr});
    clock_.Advance(seconds{60});
    rec.Tick();
    milliseconds at{0};
    int64_t pts = 3600;
    for (const auto& au : c.Aus) {
      clock_.Advance(au.After - at);
      at = au.After;
      rec.Write(pts, au.Nalus);
      pts += 3600;
    }
    rec.Close();
    auto files = rec.Files();
    ASSERT_EQ(files.size(), 2u);
    auto older = Parse(files[0]);
    auto newer = Parse(files[1]);
    EXPECT_EQ(older.Records.size(), 1 + c.first);
    ASSERT_EQ(newer.Records.size(), c.Aus.size() - c.first);
    EXPECT_EQ(newer.Records[0].first, static_cast<int64_t>(3600 * (c.first + 1)));
    clock_.Advance(seconds{60} - at);
  }
}

TEST_F(RecorderTest, AFileWithoutRecordsIsNeverRotatedAway) {
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  for (int i = 0; i < 3; ++i) {  // a camera that sends nothing for three boundaries
    clock_.Advance(seconds{60});
    rec.Tick();
  }
  rec.Write(0, {kSlice});  // nothing decodes from it: the recording starts at the IDR picture
  rec.Write(3600, {kSps, kPps, kIdr});
  // Several boundaries without a picture: one new file when pictures come again, not one each.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(seconds{60});
    rec.Tick();
  }
  rec.Write(7200, {kSlice});
  rec.Close();
  auto files = rec.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], Path(7, "14-08-00_01-04-2025"));  // named by its first picture's arrival
  EXPECT_EQ(Parse(files[0]).Records.size(), 1u);
  EXPECT_EQ(Parse(files[1]).Records.size(), 1u);
}

// A camera at 25 pictures a second with an IDR picture every 2 s, recorded for a while with the
// ticker polled as its task would; the wall clock is set forward or back on the way.
struct Recording {
  std::vector<std::string> Names;  // time part of each file name
  std::vector<size_t> Records;
};

class SteppedClockTest : public RecorderTest {
 protected:
  Recording Record(seconds length, seconds stepAt, support::Clock::Duration step) {
    Recorder rec(Config());
    EXPECT_TRUE(rec.Open());
    const auto frame = milliseconds{40};
    int64_t n = 0;
    for (auto t = milliseconds{0}; t < length; t += frame, ++n) {
      if (t == stepAt) clock_.Step(step);
      if (n % 50 == 0) {
        rec.Write(n * 3600, {kSps, kPps, kIdr});
      } else {
        rec.Write(n * 3600, {kSlice});
      }
      clock_.Advance(frame);
      rec.Poll();
    }
    rec.Close();
    Recording out;
    for (const auto& f : rec.Files()) {
      auto name = fs::path(f).filename().string();
      out.Names.push_back(name.substr(0, 8));
      out.Records.push_back(Parse(f).Records.size());
    }
    return out;
  }
};

TEST_F(SteppedClockTest, OneFilePerBoundaryOfTheNewTimeAndNoEmptyFile) {
  using V = std::vector<std::string>;
  struct Case {
    const char* Name;
    support::Clock::Duration Step;
    V Want;
  } cases[] = {
      // Recording from 14:05:00 for 150 s; the step comes 30 s in.
      {"no step", seconds{0}, V{"14-05-00", "14-06-00", "14-07-00"}},
      {"forward 1 h", hours{1}, V{"14-05-00", "15-06-00", "15-07-00"}},
      {"back 5 min", -minutes{5}, V{"14-05-00", "14-01-00", "14-02-00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(name_.Path);
    fs::create_directories(name_.Path);
    clock_.Step(sys_days{year{2025} / 4 / 1} + hours{14} + minutes{5} - clock_.Now());
    Recording run = Record(seconds{150}, seconds{30}, c.Step);
    EXPECT_EQ(run.Names, c.Want);
    for (size_t r : run.Records) EXPECT_GT(r, 0u);
  }
}

TEST_F(RecorderTest, BreakEndsTheFileAtTheBoundaryAndTheNextStartsAtAnIdrPicture) {
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  rec.Write(900000, {kSps, kPps, kIdr});
  clock_.Advance(seconds{59});
  rec.Write(900000 + 59 * 90000, {kSlice});
  bool ran = false;
  rec.BreakAtNextBoundary([&] {
    ran = true;
    rec.Write(0, {kSlice});  // racing the change: dropped
    clock_.Advance(milliseconds{700});
  });
  clock_.Advance(seconds{1});
  rec.Poll();
  EXPECT_TRUE(ran);
  // The stream starts again with times of its own.
  clock_.Advance(milliseconds{300});
  rec.Write(100, {kSlice});  // can't be decoded: dropped
  clock_.Advance(milliseconds{40});
  rec.Write(3700, {kSps, kPps, kIdr});
  clock_.Advance(milliseconds{40});
  rec.Write(7300, {kSlice});
  rec.Close();
  auto files = rec.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Parse(files[0]).Records.size(), 2u);
  auto next = Parse(files[1]);
  ASSERT_EQ(next.Records.size(), 2u);
  EXPECT_EQ(next.Records[0].second.back(), kIdr);
  // 2.04 s after the last one stored: times go on from there.
  const int64_t last = 900000 + 59 * 90000;
  EXPECT_EQ(next.Records[0].first, last + 2040 * 90);
  EXPECT_EQ(next.Records[1].first, last + 2040 * 90 + 3600);
  EXPECT_EQ(fs::path(files[1]).filename().string().substr(0, 8), "14-06-01");
}

TEST_F(RecorderTest, AudioRecordsGoBesideTheVideoAndFollowItsTimesAcrossABreak) {
  Recorder rec(Config());
  ASSERT_TRUE(rec.Open());
  const int16_t samples[] = {1, -2, 0x1234};
  rec.WriteAudio(79000, samples);  // before the first picture: dropped
  rec.Write(900000, {kSps, kPps, kIdr});
  rec.WriteAudio(80000, samples);
  clock_.Advance(seconds{59});
  rec.Write(900000 + 59 * 90000, {kSlice});
  rec.BreakAtNextBoundary([&] { clock_.Advance(milliseconds{700}); });
  clock_.Advance(seconds{1});
  rec.Poll();
  clock_.Advance(milliseconds{340});
  rec.WriteAudio(10, samples);  // before the video has set the new times: dropped
  rec.Write(3700, {kSps, kPps, kIdr});
  rec.WriteAudio(400, samples);
  rec.Close();
  auto files = rec.Files();
  ASSERT_EQ(files.size(), 2u);
  auto first = Parse(files[0]);
  EXPECT_TRUE(first.Clean);
  ASSERT_EQ(first.Audio.size(), 1u);
  EXPECT_EQ(first.Audio[0].first, 80000);
  EXPECT_EQ(first.Audio[0].second, std::string("\x01\x00\xfe\xff\x34\x12", 6));  // little-endian
  // The video's shift, in 8 kHz ticks: its IDR picture at 3700 was stored 2.04 s after the last.
  auto next = Parse(files[1]);
  ASSERT_EQ(next.Records.size(), 1u);
  const int64_t shift = 900000 + 59 * 90000 + 2040 * 90 - 3700;
  EXPECT_EQ(next.Records[0].first, 3700 + shift);
  ASSERT_EQ(next.Audio.size(), 1u);
  EXPECT_EQ(next.Audio[0].first, 400 + shift * 8 / 90);
}

// A write-behind pool with one writer thread, held up (a disk that stalls) until Release.
class HeldQueue {
 public:
  explicit HeldQueue(support::writeq::Limits l = {}) : pool_(limits(l)) {
    holder_ = pool_.NewStream(idle_);
    holder_->Run([f = release_.get_future().share()] { f.wait(); });
  }
  ~HeldQueue() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  support::writeq::Pool* Pool() { return &pool_; }

 private:
  static support::writeq::Limits limits(support::writeq::Limits l) {
    l.Threads = 1;
    l.MaxDelay = std::chrono::milliseconds(10000);  // only Close writes
    return l;
  }
  struct Idle : support::writeq::Sink {
    void EndBatch() override {}
  } idle_;
  std::promise<void> release_;
  bool released_ = false;
  support::writeq::Pool pool_;
  std::unique_ptr<support::writeq::Stream> holder_;
};

TEST_F(RecorderTest, QueuedAccessUnitsLandInTheFilesTheyWereMeantFor) {
  HeldQueue queue;
  RecorderConfig cfg = Config();
  cfg.Queue = queue.Pool();
  Recorder rec(std::move(cfg));
  ASSERT_TRUE(rec.Open());
  // None of these waits for the held writer.
  rec.Write(0, {kSps, kPps, kIdr});
  rec.Tick();
  rec.Write(3600, {kSlice});
  clock_.Advance(seconds{1});
  rec.Write(7200, {kSps, kPps, kIdr});  // opens file 8 first
  rec.Write(10800, {kSlice});
  EXPECT_TRUE(rec.Files().empty());  // the first file waits for the writer with its first picture
  queue.Release();
  rec.Close();
  auto files = rec.Files();
  ASSERT_EQ(files.size(), 2u);
  auto first = Parse(files[0]), second = Parse(files[1]);
  EXPECT_TRUE(first.Clean && second.Clean);
  ASSERT_EQ(first.Records.size(), 2u);
  EXPECT_EQ(first.Records[1].first, 3600);
  ASSERT_EQ(second.Records.size(), 2u);
  EXPECT_EQ(second.Records[0].first, 7200);
  EXPECT_EQ(second.Records[1].first, 10800);
}

TEST_F(RecorderTest, AFullQueueDropsTheOldestAccessUnitsAndSaysSo) {
  support::writeq::Limits l;
  l.StreamBytes = 3 * 1100;  // three access units of 1000 bytes
  HeldQueue queue(l);
  RecorderConfig cfg = Config();
  cfg.Queue = queue.Pool();
  auto stats = metrics::Camera(cfg.CameraName);
  const double droppedBefore = stats->Value(metrics::kUnitsDropped);
  Recorder rec(std::move(cfg));
  ASSERT_TRUE(rec.Open());
  std::vector<uint8_t> idr(1000, 0x41);
  idr[0] = kIdr[0];
  for (int i = 0; i < 10; ++i) rec.Write(i * 3600, {idr});
  queue.Release();
  rec.Close();
  auto p = Parse(Path(7, "14-05-00_01-04-2025"));
  ASSERT_EQ(p.Records.size(), 3u);
  EXPECT_EQ(stats->Value(metrics::kUnitsDropped) - droppedBefore, 7);
  EXPECT_EQ(p.Records[0].first, 7 * 3600);
  // The first drop is told at once, the rest of that second when the recording ends.
  const std::string msg = "write queue full, access units dropped:";
  auto at = cam_->Text().find(msg);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(cam_->Text().find("\"count\": \"1\"", at), std::string::npos) << cam_->Text();
  at = cam_->Text().find(msg, at + 1);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(cam_->Text().find("\"count\": \"6\"", at), std::string::npos) << cam_->Text();
}

// A record that does not fit is cut off so that later records stay readable; written together
// in one batch through the queue, the records still fail one by one.
TEST_F(RecorderTest, AFailedWriteIsCutOffSoLaterRecordsStayReadable) {
  const uintmax_t kFirstRecord = 44;  // the record of {kSps, kPps, kIdr}
  // A file's beginning, from a file of that record alone.
  uintmax_t beginning = 0;
  {
    Recorder probe(Config());
    ASSERT_TRUE(probe.Open());
    probe.Write(0, {kSps, kPps, kIdr});
    probe.Close();
    ASSERT_EQ(probe.Files().size(), 1u);
    beginning = fs::file_size(probe.Files().back()) - kFirstRecord;
    fs::remove(probe.Files().back());
    name_.Number = 6;
  }
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "direct");
    std::optional<HeldQueue> held;
    RecorderConfig cfg = Config();
    if (queued) cfg.Queue = held.emplace().Pool();
    Recorder rec(std::move(cfg));
    ASSERT_TRUE(rec.Open());
    std::string path = Path(7, "14-05-00_01-04-2025");
    auto limit = beginning + kFirstRecord + 100;
    rec.Write(0, {kSps, kPps, kIdr});
    {
      FileSizeLimit small(limit);
      rec.Write(3600, {std::vector<uint8_t>(1000, 0x41)});
      rec.Write(7200, {kSlice});
      if (held) held->Release();
      rec.Close();
    }
    EXPECT_NE(cam_->Text().find("write segment error:"), std::string::npos);
    auto p = Parse(path);
    EXPECT_TRUE(p.Clean);
    ASSERT_EQ(p.Records.size(), 2u);
    EXPECT_EQ(p.Records[0].first, 0);
    EXPECT_EQ(p.Records[1].first, 7200);
    cam_->Clear();
    fs::remove(path);
    name_.Number = 6;
  }
}

// The camera's metrics follow what reaches the file: received, stored, failed, and whether it is
// storing now.
TEST_F(RecorderTest, CameraMetricsCountWhatIsReceivedStoredAndLost) {
  RecorderConfig cfg = Config();
  cfg.CameraName = "metrics-cam";
  auto stats = metrics::Camera("metrics-cam");
  Recorder rec(std::move(cfg));
  ASSERT_TRUE(rec.Open());
  rec.Write(0, {kSps, kPps, kIdr});
  ASSERT_EQ(rec.Files().size(), 1u);
  std::string path = rec.Files().back();
  EXPECT_EQ(stats->Value(metrics::kSegmentStart),
            std::chrono::duration<double>(clock_.Now().time_since_epoch()).count());
  EXPECT_EQ(stats->Value(metrics::kUnitsStored), 1);
  EXPECT_EQ(stats->Value(metrics::kStoring), 1);
  {
    FileSizeLimit small(fs::file_size(path) + 44 + 100);
    rec.Write(3600, {std::vector<uint8_t>(1000, 0x41)});
    rec.Close();
  }
  EXPECT_EQ(stats->Value(metrics::kUnitsReceived), 2);
  // The unit the full file did not take went into the buffer, never onto the disk: not stored.
  EXPECT_EQ(stats->Value(metrics::kUnitsStored), 1);
  EXPECT_EQ(stats->Value(metrics::kStoring), 0);
  EXPECT_GE(stats->Value(metrics::kWriteErrors), 1);
}

// The ticker as timers of a loop: it looks at least once a second, a boundary makes the next IDR
// access unit open a new file, and a break's work runs off the loop, so it may wait for the loop.
TEST_F(RecorderTest, TickerOnALoopRotatesAndRunsBreaksOffTheLoop) {
  support::event::Loop loop;
  support::event::Workers breaks(1);
  RecorderConfig cfg = Config();
  cfg.Loop = &loop;
  cfg.Breaks = &breaks;
  Recorder rec(std::move(cfg));
  ASSERT_TRUE(rec.Open());
  rec.StartTicker();
  int64_t pts = 0;
  // IDR access units every 100 ms of real time until there are n files, for at most 5 s.
  auto writeUntil = [&](size_t n) {
    for (int i = 0; i < 50 && rec.Files().size() < n; ++i) {
      rec.Write(pts += 3600, {kSps, kPps, kIdr});
      std::this_thread::sleep_for(milliseconds{100});
    }
    return rec.Files().size();
  };
  EXPECT_EQ(writeUntil(1), 1u);
  clock_.Advance(seconds{60});
  EXPECT_EQ(writeUntil(2), 2u);

  std::promise<bool> worked;
  rec.BreakAtNextBoundary([&] {
    std::promise<void> served;
    loop.Post([&] { served.set_value(); });
    bool offLoop = !loop.InLoop();
    worked.set_value(offLoop &&
                     served.get_future().wait_for(seconds{5}) == std::future_status::ready);
  });
  clock_.Advance(seconds{60});
  auto done = worked.get_future();
  ASSERT_EQ(done.wait_for(seconds{5}), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(writeUntil(3), 3u);  // the gap ends at the next IDR access unit
  // The ticks go on after the break.
  clock_.Advance(seconds{60});
  EXPECT_EQ(writeUntil(4), 4u);
  rec.Close();
}

}  // namespace
}  // namespace writer::ingest::session
