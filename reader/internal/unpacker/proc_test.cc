#include "reader/internal/unpacker/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/h264/annexb.h"
#include "reader/internal/frames/frames.h"
#include "reader/internal/unpacker/segment_testing.h"
#include "support/log/capture_testing.h"
#include "support/testing/subprocess.h"
#include "support/unique_fd.h"

namespace reader::unpacker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using support::test::ReadFile;

using unpacker::test::AccessUnit;
using unpacker::test::CountFrames;
using unpacker::test::MakeClip;
using unpacker::test::WriterHold;
using unpacker::test::WriteSegment;

// Builds a segment's name without extension, the minute padded to two digits: Name(4) is
// "14-05-00_01-04-2025_videoFragment_4" and Name(7, 1) starts with "14-01-00". Sorted as text,
// names order by minute first and by number only within the same minute.
std::string Name(int n, int minute = 5) {
  return "14-" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) +
         "-00_01-04-2025_videoFragment_" + std::to_string(n);
}

using support::log::test::CaptureSink;

// Gives each test its own tree, root_/data/cam1/160-120, which is the data, camera and resolution
// layout the conversion task walks. The clip is shared by the whole suite and must only be read,
// as a change in one test would reach the others.
class ConversionTest : public testing::Test {
 protected:
  // Making the clip runs ffmpeg, so it is done once for the suite and not in SetUp.
  static void SetUpTestSuite() {
    clipDir_ = support::test::MakeTempDir("orv_clip_");
    clip_ = MakeClip(clipDir_);
  }
  static void TearDownTestSuite() { fs::remove_all(clipDir_); }

  void SetUp() override {
    // Two seconds at 25 pictures a second should give about 50 access units, while a failed ffmpeg
    // gives an empty list. The cut-file test needs at least 31 of them.
    ASSERT_GE(clip_.size(), 40u) << "ffmpeg could not make the test clip";
    root_ = support::test::MakeTempDir("orv_conv_");
    resDir_ = root_ + "/data/cam1/160-120";
    fs::create_directories(resDir_);
    sink_ = std::make_shared<CaptureSink>();
    log_ = support::log::test::CaptureLogger(sink_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Directory order is unspecified, hence the sort before names are compared. Dot files are listed
  // too, so a leftover temporary file shows up here.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(resDir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Playlists kept on the fixture's clock.
  std::shared_ptr<camcore::gen::CameraArchive> MakeArchive() {
    camcore::gen::ArchiveOptions ao;
    ao.Clock = &clock_;
    return std::make_shared<camcore::gen::CameraArchive>(root_ + "/data", "cam1", log_, ao);
  }
  // One look of the conversion task at every resolution directory, publishing into archive.
  void LookOnce(const std::shared_ptr<camcore::gen::CameraArchive>& archive) {
    ProcOptions opt;
    opt.Clock = &clock_;
    opt.Watch = false;
    opt.ConversionPasses = 1;
    // Stop is never requested on this source: the pass limit alone lets the call return, which is
    // why it can run on the test's own thread.
    std::stop_source stop;
    conversionTask(stop.get_token(), root_ + "/data", "cam1", log_, opt, archive);
  }
  // Runs passes of the conversion task with a clock that never blocks.
  void RunPasses(uint64_t passes, support::ManualClock& clock) {
    // Unlike LookOnce this hands over no archive, so no playlists appear beside the streams; the
    // first test compares the complete directory listing and depends on that.
    ProcOptions opt;
    opt.Clock = &clock;
    opt.ConversionPasses = passes;
    opt.Watch = false;
    std::stop_source stop;
    conversionTask(stop.get_token(), root_ + "/data", "cam1", log_, opt);
  }

  static inline std::string clipDir_;
  static inline std::vector<AccessUnit> clip_;
  std::string root_, resDir_;
  std::shared_ptr<CaptureSink> sink_;
  support::log::LoggerPtr log_;
  // Starts at 14:00 UTC on 1 April 2025, the same day and hour that Name() writes into the file
  // names.
  support::ManualClock clock_{sys_days{year{2025} / 4 / 1} + hours{14}};
};

TEST_F(ConversionTest, ConvertsEveryFinishedSegmentOnceAndHoldsTheNewest) {
  for (int n : {4, 5, 6}) WriteSegment(resDir_ + "/" + Name(n) + ".tavex", clip_, n * 5'400'000);
  WriterHold writing(resDir_ + "/" + Name(6) + ".tavex");
  RunPasses(1, clock_);
  // Each converted segment is gone once its stream is in place: a minute is stored once.
  EXPECT_EQ(Files(),
            (std::vector<std::string>{Name(4) + ".frames", Name(4) + ".ts", Name(5) + ".frames",
                                      Name(5) + ".ts", Name(6) + ".tavex"}))
      << sink_->Text();
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(5) + ".ts"), static_cast<int>(clip_.size()));
  EXPECT_NE(sink_->Text().find("cam with Stream ID started to convert:\t{\"filename\": \"" +
                               Name(4) + ".tavex\", \"stream_id\": \"cam1\"}"),
            std::string::npos)
      << sink_->Text();
  EXPECT_EQ(clock_.Slept(), seconds{1});  // no pause of a period after a conversion

  struct stat before {};
  stat((resDir_ + "/" + Name(5) + ".ts").c_str(), &before);
  auto records = sink_->Text().size();
  RunPasses(3, clock_);  // nothing new: nothing converted again, the newest still held
  EXPECT_EQ(sink_->Text().size(), records);
  EXPECT_FALSE(fs::exists(resDir_ + "/" + Name(6) + ".ts"));

  // The writer has let go of it (closed it, or ended): the next look converts it.
  writing.Release();
  RunPasses(1, clock_);
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(6) + ".ts"), static_cast<int>(clip_.size()));
  EXPECT_FALSE(fs::exists(resDir_ + "/" + Name(6) + ".tavex"));
  struct stat after {};
  stat((resDir_ + "/" + Name(5) + ".ts").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(ConversionTest, KeptSegmentsStayBesideTheirStreams) {
  for (int n : {1, 2}) WriteSegment(resDir_ + "/" + Name(n) + ".tavex", clip_, n * 5'400'000);
  ProcOptions opt;
  opt.Clock = &clock_;
  opt.ConversionPasses = 1;
  opt.Watch = false;
  opt.KeepSegments = true;
  std::stop_source stop;
  conversionTask(stop.get_token(), root_ + "/data", "cam1", log_, opt);
  EXPECT_EQ(Files(),
            (std::vector<std::string>{Name(1) + ".frames", Name(1) + ".tavex", Name(1) + ".ts",
                                      Name(2) + ".frames", Name(2) + ".tavex", Name(2) + ".ts"}));
}

// A removal that fails at the stream's sync leaves the segment: it is the only copy.
TEST_F(ConversionTest, SegmentStaysWhenItsStreamIsNotDurable) {
  struct FailingSync : support::FileOps {
    int Fsync(int) override {
      errno = EIO;
      return -1;
    }
  } ops;
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  ProcOptions opt;
  opt.Clock = &clock_;
  opt.ConversionPasses = 1;
  opt.Watch = false;
  opt.Files = &ops;
  std::stop_source stop;
  conversionTask(stop.get_token(), root_ + "/data", "cam1", log_, opt);
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(1) + ".tavex"})) << sink_->Text();
}

// H.265 minutes are published as fMP4 beside the camera's H.264 transport streams: one init
// section, a media segment per minute, playlists with EXT-X-MAP that ffmpeg plays picture for
// picture as the camera sent them (B-frames), and the same playlists after a restart. A minute
// with sound keeps its segment: the media segment carries no sound yet.
TEST_F(ConversionTest, H265MinutesArePublishedAsFmp4BesideH264Streams) {
  auto hevc = unpacker::test::MakeHevcClip(root_, "bframes=3:b-pyramid=1:keyint=25:open-gop=0", 50);
  if (hevc.Aus.empty()) GTEST_SKIP() << "ffmpeg with libx265 is needed";
  const std::string hevcDir = root_ + "/data/cam1/320-240";
  fs::create_directories(hevcDir);
  for (int n : {1, 2, 3}) {
    WriteSegment(resDir_ + "/" + Name(n) + ".tavex", clip_, n * 5'400'000);
    // Each minute's times run on from the last one's.
    WriteSegment(hevcDir + "/" + Name(n) + ".tavex", hevc.Aus, n * 5'400'000, n == 3, hevc.Times,
                 {}, writer::storage::kH265AccessUnit);
  }
  LookOnce(MakeArchive());
  LookOnce(MakeArchive());  // a restart: nothing converted again, nothing lost from the playlists
  // The segments and streams of a directory, and anything left under a temporary name.
  auto media = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename();
      if (!n.ends_with(".m3u8") && n != ".index.gz") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(media(resDir_),
            (std::vector<std::string>{Name(1) + ".frames", Name(1) + ".ts", Name(2) + ".frames",
                                      Name(2) + ".ts", Name(3) + ".frames", Name(3) + ".ts"}))
      << sink_->Text();
  EXPECT_EQ(media(hevcDir),
            (std::vector<std::string>{Name(1) + ".m4s", Name(2) + ".m4s", Name(3) + ".m4s",
                                      Name(3) + ".tavex", "init.mp4"}))
      << sink_->Text();
  // The day is over: its playlist is ended, so that ffmpeg plays it to its end.
  clock_.Advance(hours(24));
  LookOnce(MakeArchive());
  const std::string playlist = hevcDir + "/Mediacam1_2025-04-01.m3u8";
  const std::string text = ReadFile(playlist);
  ASSERT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-VERSION:7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"init.mp4\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(Name(3) + ".m4s"), std::string::npos) << text;
  EXPECT_NE(ReadFile(hevcDir + "/Mediacam1.m3u8").find("#EXT-X-MAP:URI=\"init.mp4\"\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(resDir_ + "/Mediacam1.m3u8").find("EXT-X-MAP"), std::string::npos);

  std::string messages = root_ + "/play.txt";
  std::string cmd =
      "timeout 60 ffmpeg -nostdin -v error -i '" + playlist + "' -f null - 2> '" + messages + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(messages), "");
  std::vector<std::string> want;
  for (int n = 0; n < 3; ++n) want.insert(want.end(), hevc.Md5s.begin(), hevc.Md5s.end());
  EXPECT_EQ(unpacker::test::FrameMd5s(playlist), want);

  const std::string master = ReadFile(root_ + "/data/cam1/Mastercam1.m3u8");
  EXPECT_NE(master.find("CODECS=\"hvc1.1.6.L60.90\",RESOLUTION=320x240,NAME=\"cam1-camera "
                        "320-240\",FRAME-RATE=25.000"),
            std::string::npos)
      << master;
}

// The camera's last minute before the writer stopped is published by the reader that saw it
// being written, and by one started after the stop.
TEST_F(ConversionTest, NewestIsPublishedOnceTheWriterLetsGo) {
  struct HookClock : support::ManualClock {
    using ManualClock::ManualClock;
    void SleepFor(Duration d) override {
      ManualClock::SleepFor(d);
      if (onSleep) std::exchange(onSleep, nullptr)();
    }
    std::function<void()> onSleep;
  } clock{clock_.Now()};
  camcore::gen::ArchiveOptions ao;
  ao.Clock = &clock;
  auto run = [&](const std::shared_ptr<camcore::gen::CameraArchive>& archive, uint64_t passes) {
    ProcOptions opt;
    opt.Clock = &clock;
    opt.ConversionPasses = passes;
    opt.Watch = false;
    std::stop_source stop;
    conversionTask(stop.get_token(), root_ + "/data", "cam1", log_, opt, archive);
  };
  auto listed = [&](int n) {
    return ReadFile(resDir_ + "/Mediacam1.m3u8").find(Name(n) + ".ts") != std::string::npos;
  };
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  WriteSegment(resDir_ + "/" + Name(2) + ".tavex", clip_, 5'400'000);
  WriterHold writing(resDir_ + "/" + Name(2) + ".tavex");
  clock.onSleep = [&] { writing.Release(); };  // the writer stops after the first look
  run(std::make_shared<camcore::gen::CameraArchive>(root_ + "/data", "cam1", log_, ao), 2);
  EXPECT_TRUE(listed(1));
  EXPECT_TRUE(listed(2)) << sink_->Text();

  // A writer stopped while no reader ran: the reader that starts next publishes its last file.
  WriteSegment(resDir_ + "/" + Name(3) + ".tavex", clip_, 10'800'000);
  run(std::make_shared<camcore::gen::CameraArchive>(root_ + "/data", "cam1", log_, ao), 1);
  EXPECT_TRUE(listed(3)) << sink_->Text();
}

TEST_F(ConversionTest, CutAndHeaderOnlyFilesGiveWhatTheyHoldAndTheTaskGoesOn) {
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  WriteSegment(resDir_ + "/" + Name(2) + ".tavex", {}, 0);  // header only
  // A file cut inside the record of its 31st access unit.
  std::string cut = resDir_ + "/" + Name(3) + ".tavex";
  WriteSegment(cut, clip_, 0);
  {
    std::string full = ReadFile(cut);
    size_t keep = 0;
    // Find the end of the 30th record by re-walking lengths: StreamID, header, then records.
    auto le32 = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(full[at])) |
             static_cast<uint32_t>(static_cast<uint8_t>(full[at + 1])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(full[at + 2])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(full[at + 3])) << 24;
    };
    keep = 4 + le32(0);
    keep += 4 + le32(keep);
    for (int r = 0; r < 30; ++r) keep += 4 + le32(keep);
    fs::resize_file(cut, keep + 10);
  }
  WriteSegment(resDir_ + "/" + Name(4) + ".tavex", clip_, 0);
  WriteSegment(resDir_ + "/" + Name(5) + ".tavex", clip_, 0);  // the newest, held
  WriterHold writing(resDir_ + "/" + Name(5) + ".tavex");

  RunPasses(1, clock_);
  EXPECT_FALSE(fs::exists(resDir_ + "/" + Name(2) + ".ts"));  // no picture: nothing published
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(3) + ".ts"), 30);
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(4) + ".ts"), static_cast<int>(clip_.size()));
  EXPECT_NE(sink_->Text().find("\tERROR\t"), std::string::npos);
  EXPECT_NE(sink_->Text().find("read segments error:\t{\"filename\": \"" + Name(3) + ".tavex\""),
            std::string::npos)
      << sink_->Text();
  for (const auto& f : Files()) EXPECT_EQ(f.find(".converting"), std::string::npos) << f;
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(1) + ".ts"), static_cast<int>(clip_.size()));
  EXPECT_TRUE(fs::exists(resDir_ + "/" + Name(2) + ".tavex"));  // no stream: the only copy
}

// Records the calls that make a stream durable, in order.
class SyncOps : public support::FileOps {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    // Fsync is given only a descriptor, so the path is remembered here to let it log a name. A
    // failed open returns a negative number and is not recorded.
    int fd = support::FileOps::Open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int Fsync(int fd) override {
    // Logged before the real call, so the list shows the order of attempts. For a directory the
    // last path component is its own name, as in "fsync 160-120".
    calls.push_back("fsync " + fs::path(paths_[fd]).filename().string());
    return support::FileOps::Fsync(fd);
  }
  int Close(int fd) override {
    // The entry goes before the descriptor is closed, because the system may give the same number
    // to the next file opened.
    paths_.erase(fd);
    return support::FileOps::Close(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + fs::path(from).filename().string() + " " +
                    fs::path(to).filename().string());
    return support::FileOps::Rename(from, to);
  }
  std::vector<std::string> calls;

 private:
  // Descriptors now open, mapped to the path each was opened with; entries live from Open to
  // Close.
  std::map<int, std::string> paths_;
};

TEST_F(ConversionTest, StreamIsSyncedBeforeItsNameAndItsDirectoryAfter) {
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  SyncOps ops;
  Converted c = convertSegment(resDir_, Name(1) + ".tavex", log_, ops);
  ASSERT_EQ(c.Result, Conversion::kDone) << sink_->Text();
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "fsync ." + Name(1) + ".converting",
                           "rename ." + Name(1) + ".converting " + Name(1) + ".ts",
                           "fsync 160-120",
                       }));
  EXPECT_EQ(c.TsName, Name(1) + ".ts");
  EXPECT_EQ(c.Facts.Frames, clip_.size());
  EXPECT_EQ(c.Facts.Bytes, fs::file_size(resDir_ + "/" + Name(1) + ".ts"));
  EXPECT_TRUE(c.Facts.Codecs.starts_with("avc1.")) << c.Facts.Codecs;
  EXPECT_GT(c.Facts.Duration, 0);

  // The frame index made while the stream was written is the one read from the stream.
  const std::string ts = ReadFile(resDir_ + "/" + Name(1) + ".ts");
  auto read = frames::Build(std::span(reinterpret_cast<const uint8_t*>(ts.data()), ts.size()));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Video.size(), clip_.size());
  const std::vector<uint8_t> want = frames::Encode(*read);
  EXPECT_EQ(ReadFile(frames::IndexPath(resDir_ + "/" + Name(1) + ".ts")),
            std::string(want.begin(), want.end()));
}

// While the task catches up, each stream's data syncs while the next segment converts; the
// streams still take their names in order, each only after its data is synced.
TEST_F(ConversionTest, CatchingUpSyncsOneStreamWhileTheNextConvertsAndPlacesThemInOrder) {
  for (int n : {1, 2, 3, 4}) WriteSegment(resDir_ + "/" + Name(n) + ".tavex", clip_, n * 5'400'000);
  WriterHold writing(resDir_ + "/" + Name(4) + ".tavex");
  struct Ops : SyncOps {
    int Rename(const std::string& from, const std::string& to) override {
      // What of the next stream is written when this one takes its name.
      for (const auto& e : fs::directory_iterator(fs::path(from).parent_path())) {
        const std::string n = e.path().filename();
        if (n.ends_with(".converting") && e.path() != from) calls.push_back("written " + n);
      }
      return SyncOps::Rename(from, to);
    }
  } ops;
  ProcOptions opt;
  opt.Clock = &clock_;
  opt.ConversionPasses = 1;
  opt.Watch = false;
  opt.Files = &ops;
  std::stop_source stop;
  conversionTask(stop.get_token(), root_ + "/data", "cam1", log_, opt);
  std::vector<std::string> want;
  for (int n : {1, 2, 3}) {
    const std::string tmp = "." + Name(n) + ".converting";
    want.push_back("fsync " + tmp);
    if (n < 3) want.push_back("written ." + Name(n + 1) + ".converting");
    want.insert(want.end(), {"rename " + tmp + " " + Name(n) + ".ts", "fsync 160-120"});
  }
  EXPECT_EQ(ops.calls, want) << sink_->Text();
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(3) + ".ts"), static_cast<int>(clip_.size()));
}

// A finished segment is published as soon as the writer has begun the next: on the next look,
// at most one idle pause (1 s) later; one without a picture gets no entry.
TEST_F(ConversionTest, PublishesOnTheLookAfterTheNextFileBegins) {
  // One archive serves both looks, so the second adds to what the first has published, as in a
  // running task.
  auto archive = MakeArchive();
  auto look = [&] { LookOnce(archive); };
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  WriteSegment(resDir_ + "/" + Name(2) + ".tavex", {}, 0);  // header only: no picture
  // Segment 1 is published because 2 exists; 2 is itself the newest and is not examined until a
  // later file appears.
  look();
  std::string media = ReadFile(resDir_ + "/Mediacam1.m3u8");
  EXPECT_NE(media.find("./" + Name(1) + ".ts\n"), std::string::npos) << media;
  EXPECT_FALSE(fs::exists(resDir_ + "/" + Name(2) + ".ts"));

  WriteSegment(resDir_ + "/" + Name(3) + ".tavex", clip_, 0);  // 2 is finished: nothing of it
  // Writing files does not move the manual clock, so the difference taken after the look is
  // exactly the time the task slept.
  auto before = clock_.Now();
  WriteSegment(resDir_ + "/" + Name(4) + ".tavex", clip_, 0);  // 3 is finished
  look();
  EXPECT_LE(clock_.Now() - before, seconds{1});
  media = ReadFile(resDir_ + "/Mediacam1.m3u8");
  EXPECT_NE(media.find("./" + Name(3) + ".ts\n"), std::string::npos) << media;
  EXPECT_EQ(media.find(Name(2)), std::string::npos) << media;
  EXPECT_NE(ReadFile(resDir_ + "/Livecam1.m3u8").find("./" + Name(3) + ".ts\n"), std::string::npos);
  // The playlist of the day carries the date of the segment, here 2025-04-01, and must list the
  // stream too.
  EXPECT_NE(ReadFile(resDir_ + "/Mediacam1_2025-04-01.m3u8").find("./" + Name(3) + ".ts\n"),
            std::string::npos);
  std::string master = ReadFile(root_ + "/data/cam1/Mastercam1.m3u8");
  EXPECT_EQ(master.find("avc1.42E01E"), std::string::npos) << master;
  EXPECT_NE(sink_->Text().find("Segment gave no picture, not published:"), std::string::npos);
}

// A stream that a power loss left empty is converted again at start, and published.
TEST_F(ConversionTest, EmptyStreamLeftByAPowerLossIsConvertedAgain) {
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  // A second segment makes the first a finished one; alone, it would be held as the newest.
  WriteSegment(resDir_ + "/" + Name(2) + ".tavex", clip_, 0);
  // Leaves a stream file of zero bytes. Its name exists, so a check for existence alone would take
  // segment 1 as converted.
  std::ofstream(resDir_ + "/" + Name(1) + ".ts").close();
  auto archive = MakeArchive();
  LookOnce(archive);
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(1) + ".ts"), static_cast<int>(clip_.size()));
  EXPECT_NE(ReadFile(resDir_ + "/Mediacam1.m3u8").find(Name(1) + ".ts"), std::string::npos);
}

// With inotify, over the real clock: the stream is in its playlists well within 5 s of the next
// file's creation.
TEST_F(ConversionTest, WatchedDirectoryPublishesPromptly) {
  camcore::gen::ArchiveOptions ao;
  auto archive = std::make_shared<camcore::gen::CameraArchive>(root_ + "/data", "cam1", log_, ao);
  // Default options leave the watch on and use the real clock, unlike the options in LookOnce.
  ProcOptions opt;
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  // The jthread passes its own stop token as the first argument. Its destructor requests a stop
  // and joins, so the task has ended before TearDown removes the directories.
  std::jthread task(conversionTask, root_ + "/data", "cam1", log_, opt, archive);
  // Gives the task time for a first look while segment 1 is still the newest and held, so that its
  // publication must follow from the creation of segment 2.
  std::this_thread::sleep_for(milliseconds{300});
  auto created = steady_clock::now();
  WriteSegment(resDir_ + "/" + Name(2) + ".tavex", clip_, 0);
  bool published = false;
  // Looks up to 100 times at 50 ms intervals, about 5 s in all, and leaves as soon as the entry is
  // there.
  for (int i = 0; i < 100 && !published; ++i) {
    std::this_thread::sleep_for(milliseconds{50});
    published = ReadFile(resDir_ + "/Mediacam1.m3u8").find(Name(1) + ".ts") != std::string::npos;
  }
  ASSERT_TRUE(published) << sink_->Text();
  EXPECT_LT(steady_clock::now() - created, seconds{5});
}

// Deleting the oldest minutes (as retention does) takes them out of the playlists, the media
// sequence advancing by their number.
TEST_F(ConversionTest, DeletedStreamsLeaveThePlaylists) {
  auto archive = std::make_shared<camcore::gen::CameraArchive>(root_ + "/data", "cam1", log_,
                                                               camcore::gen::ArchiveOptions{});
  // Each segment gets its own minute, 14-01 to 14-04, and the fourth stays held as the newest.
  for (int n = 1; n <= 4; ++n) WriteSegment(resDir_ + "/" + Name(n, n) + ".tavex", clip_, 0);
  std::jthread task(conversionTask, root_ + "/data", "cam1", log_, ProcOptions{}, archive);
  const std::string media = resDir_ + "/Mediacam1.m3u8";
  // Reads the media playlist again every 50 ms until the condition holds, and gives up with false
  // after about 5 s.
  auto waitFor = [&](const std::function<bool(const std::string&)>& done) {
    for (int i = 0; i < 100; ++i) {
      if (done(ReadFile(media))) return true;
      std::this_thread::sleep_for(milliseconds{50});
    }
    return false;
  };
  // Segment 3 is the last that can be published while 4 is held, so once it is listed the task has
  // caught up and deletion can begin.
  ASSERT_TRUE(waitFor([&](const std::string& m) {
    return m.find(Name(3, 3)) != std::string::npos;
  })) << sink_->Text();
  // Stream and segment go together: a .tavex left without its .ts could be taken for one still to
  // be converted.
  for (int n : {1, 2}) {
    fs::remove(resDir_ + "/" + Name(n, n) + ".ts");
    fs::remove(resDir_ + "/" + Name(n, n) + ".tavex");
  }
  // The live playlist is written after the media playlist: wait for both.
  const std::string live = resDir_ + "/Livecam1.m3u8";
  ASSERT_TRUE(waitFor([&](const std::string& m) {
    return m.find(Name(2, 2)) == std::string::npos &&
           ReadFile(live).find(Name(2, 2)) == std::string::npos;
  })) << ReadFile(media)
      << ReadFile(live);
  std::string text = ReadFile(media);
  // Two of the three entries are gone and segment 3 now leads the list, so the sequence has moved
  // on by two, from 1 to 3.
  EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(Name(1, 1)), std::string::npos) << text;
  EXPECT_NE(ReadFile(live).find("#EXT-X-MEDIA-SEQUENCE:3\n"), std::string::npos);
}

// The master playlist's values from real streams: a 720p Main stream and a 1080p High one with
// audio, each converted through segment files; the figures are checked against ffprobe's.
TEST_F(ConversionTest, MasterPlaylistTellsWhatTheStreamsAre) {
  struct Variant {
    std::string Resolution, Size, Profile;
    bool Audio;
    std::string Codecs;  // profile_idc, constraint flags, level as x264 writes them
  };
  const Variant variants[] = {
      {"1280-720", "1280x720", "main", false, "avc1.4D401F"},
      {"1920-1080", "1920x1080", "high", true, "avc1.640028,mp4a.40.2"},
  };
  for (const auto& v : variants) {
    std::string dir = root_ + "/data/cam1/" + v.Resolution;
    fs::create_directories(dir);
    std::string es = clipDir_ + "/" + v.Resolution + ".h264";
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + v.Size +
                      ":rate=25 -t 3 -c:v libx264 -preset veryfast -profile:v " + v.Profile +
                      " -bf 0 -g 25 -x264-params aud=1 -f h264 " + es;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string bytes = ReadFile(es);
    auto aus = h264::CopyAccessUnits(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_EQ(aus.size(), 75u);
    WriteSegment(dir + "/" + Name(1) + ".tavex", aus, 0, v.Audio);
    WriteSegment(dir + "/" + Name(2) + ".tavex", aus, 0, v.Audio);
  }
  auto archive = MakeArchive();
  LookOnce(archive);
  std::string master = ReadFile(root_ + "/data/cam1/Mastercam1.m3u8");
  for (const auto& v : variants) {
    SCOPED_TRACE(v.Resolution);
    std::string ts = root_ + "/data/cam1/" + v.Resolution + "/" + Name(1) + ".ts";
    ASSERT_TRUE(fs::exists(ts)) << sink_->Text();
    size_t at = master.find("NAME=\"cam1-camera " + v.Resolution + "\"");
    ASSERT_NE(at, std::string::npos) << master;
    std::string line = master.substr(master.rfind("#EXT-X-STREAM-INF:", at));
    line = line.substr(0, line.find('\n'));
    auto attr = [&](const std::string& key) {
      size_t p = line.find("," + key + "=");
      if (p == std::string::npos) return std::string();
      std::string rest = line.substr(p + key.size() + 2);
      return rest[0] == '"' ? rest.substr(1, rest.find('"', 1) - 1)
                            : rest.substr(0, rest.find(','));
    };
    EXPECT_EQ(attr("CODECS"), v.Codecs) << line;
    EXPECT_EQ(attr("FRAME-RATE"), "25.000") << line;
    // The mean: the stream's bits over its duration, as ffprobe measures both.
    std::string out = root_ + "/probe.txt";
    std::string cmd =
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + ts + "' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    double seconds = std::atof(ReadFile(out).c_str());
    ASSERT_GT(seconds, 2.5);
    double mean = static_cast<double>(fs::file_size(ts)) * 8 / seconds;
    double average = std::atof(attr("AVERAGE-BANDWIDTH").c_str());
    double peak = std::atof(attr("BANDWIDTH").c_str());
    EXPECT_NEAR(average, mean, mean * 0.05) << line;
    // RFC 8216's peak segment bit rate: of one whole stream here, so the mean itself.
    EXPECT_GE(peak, average) << line;
    EXPECT_LT(peak, static_cast<double>(fs::file_size(ts)) * 8) << line;
  }
}

// Segment 1 carries 16-bit sample records between its pictures; its stream must hold an AAC track
// beside the H.264 one, so the samples are encoded on the way. Segment 2 only makes the first a
// finished one.
TEST_F(ConversionTest, AudioRecordsInterleaveWithVideo) {
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0, /*audio=*/true);
  WriteSegment(resDir_ + "/" + Name(2) + ".tavex", clip_, 0);
  RunPasses(1, clock_);
  std::string ts = resDir_ + "/" + Name(1) + ".ts";
  std::string out = root_ + "/streams.txt";
  std::string cmd =
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + ts + "' > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string streams = ReadFile(out);
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
}

// Sound that runs on from one minute into the next plays on across the cut: the frames of the
// two streams follow one another with no gap or overlap, and a click in the last frame of the
// first file and one at the very start of the second are both heard where they were.
TEST_F(ConversionTest, SoundRunsOnAcrossTheMinuteBoundary) {
  constexpr int64_t kFrame = 1024, kRecord = 160;
  constexpr int64_t kStartA = 80'000;               // 8 kHz ticks
  constexpr int64_t kSamplesA = 15 * kFrame + 400;  // ends 400 samples into a frame
  constexpr int64_t kStartB = kStartA + kSamplesA;
  constexpr int64_t kClickA = kStartB - 30, kClickB = kStartB + 40;
  auto records = [&](int64_t from, int64_t samples) {
    std::vector<unpacker::test::AudioRecord> out;
    for (int64_t at = from; at < from + samples; at += kRecord) {
      unpacker::test::AudioRecord r{
          at,
          std::vector<uint8_t>(static_cast<size_t>(std::min(kRecord, from + samples - at)) * 2, 0)};
      for (int64_t click : {kClickA, kClickB}) {
        for (int64_t t = click; t < click + 8; ++t) {
          if (t >= at && (t - at) * 2 < static_cast<int64_t>(r.Samples.size())) {
            r.Samples[static_cast<size_t>(t - at) * 2 + 1] = 0x60;  // 24576
          }
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  };
  const std::string a = resDir_ + "/" + Name(1), b = resDir_ + "/" + Name(2);
  WriteSegment(a + ".tavex", clip_, kStartA * 90000 / 8000, false, {}, records(kStartA, kSamplesA));
  WriteSegment(b + ".tavex", clip_, kStartB * 90000 / 8000, false, {}, records(kStartB, 16000));
  RunPasses(1, clock_);
  ASSERT_TRUE(fs::exists(a + ".ts") && fs::exists(b + ".ts")) << sink_->Text();

  auto audioPts = [&](const std::string& ts) {
    std::string out = root_ + "/pts.txt";
    std::string cmd =
        "ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 '" + ts +
        "' > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<int64_t> pts;
    std::string text = ReadFile(out);
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream in(text);
    for (int64_t v; in >> v;) pts.push_back(v);
    return pts;
  };
  const std::vector<int64_t> ptsA = audioPts(a + ".ts"), ptsB = audioPts(b + ".ts");
  ASSERT_FALSE(ptsA.empty());
  ASSERT_FALSE(ptsB.empty());
  constexpr int64_t kFrame90 = kFrame * 90000 / 8000;
  EXPECT_EQ(ptsB.front(), ptsA.back() + kFrame90);  // no gap, no overlap
  // Every sample of the first file is in it.
  EXPECT_GE(ptsA.back() + kFrame90 - ptsA.front(), kSamplesA * 90000 / 8000);

  std::string raw = root_ + "/both.raw";
  std::string cmd = "ffmpeg -nostdin -v error -y -i 'concat:" + a + ".ts|" + b +
                    ".ts' -map 0:a -f s16le -ac 1 -ar 8000 '" + raw + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string pcm = ReadFile(raw);
  auto loudNear = [&](int64_t t) {
    const int64_t at = t - kStartA;  // decoded samples follow on from the first frame's time
    for (int64_t i = std::max<int64_t>(0, at - 40);
         i < at + 48 && (i + 1) * 2 <= static_cast<int64_t>(pcm.size()); ++i) {
      auto v = static_cast<int16_t>(static_cast<uint8_t>(pcm[static_cast<size_t>(i) * 2]) |
                                    static_cast<uint8_t>(pcm[static_cast<size_t>(i) * 2 + 1]) << 8);
      if (std::abs(v) > 4000) return true;
    }
    return false;
  };
  EXPECT_TRUE(loudNear(kClickA));
  EXPECT_TRUE(loudNear(kClickB));
}

// Standard error goes to the journal: no line per access unit there, and progress at most once a
// second for the whole program.
TEST_F(ConversionTest, StandardErrorGetsAtMostALineASecond) {
  for (int n : {1, 2, 3, 4}) WriteSegment(resDir_ + "/" + Name(n) + ".tavex", clip_, 0);
  const std::string errPath = root_ + "/stderr.txt";
  {
    support::UniqueFd file(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    support::UniqueFd saved(::dup(STDERR_FILENO));
    ASSERT_TRUE(file && saved);
    ASSERT_EQ(::dup2(file.get(), STDERR_FILENO), STDERR_FILENO);
    RunPasses(1, clock_);  // four streams within the same second of the clock
    ::dup2(saved.get(), STDERR_FILENO);
  }
  EXPECT_TRUE(fs::exists(resDir_ + "/" + Name(4) + ".ts"));
  const std::string err = ReadFile(errPath);
  EXPECT_EQ(err.find("pts:"), std::string::npos) << err;
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The reader's own opens in a resolution directory never follow a planted link: a segment name
// that is a link is not read, and a link at the temporary name is removed, not written through.
TEST_F(ConversionTest, PlantedLinksInAResolutionDirectoryAreNeverFollowed) {
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  WriteSegment(elsewhere + "/outside.tavex", clip_, 0);
  fs::create_symlink(elsewhere + "/outside.tavex", resDir_ + "/" + Name(1) + ".tavex");
  WriteSegment(resDir_ + "/" + Name(2) + ".tavex", clip_, 0);
  std::ofstream(elsewhere + "/victim") << "keep";
  fs::create_symlink(elsewhere + "/victim", resDir_ + "/." + Name(2) + ".converting");
  RunPasses(1, clock_);
  EXPECT_FALSE(fs::exists(resDir_ + "/" + Name(1) + ".ts"));
  EXPECT_NE(sink_->Text().find("opening file error for file:"), std::string::npos) << sink_->Text();
  EXPECT_EQ(CountFrames(resDir_ + "/" + Name(2) + ".ts"), static_cast<int>(clip_.size()));
  EXPECT_NE(sink_->Text().find("refusing symbolic link, removed:"), std::string::npos);
  EXPECT_EQ(ReadFile(elsewhere + "/victim"), "keep");
  EXPECT_TRUE(fs::exists(elsewhere + "/outside.tavex"));
}

TEST_F(ConversionTest, AfterAWriterRestartTheFileBeingWrittenIsHeld) {
  // An earlier run left 7 and 8; the new run numbers from 0 and is filling 0 now.
  WriteSegment(resDir_ + "/" + Name(7, 1) + ".tavex", clip_, 0);
  WriteSegment(resDir_ + "/" + Name(8, 2) + ".tavex", clip_, 0);
  WriteSegment(resDir_ + "/" + Name(0, 9) + ".tavex", clip_, 0);
  WriterHold writing(resDir_ + "/" + Name(0, 9) + ".tavex");
  RunPasses(1, clock_);
  EXPECT_TRUE(fs::exists(resDir_ + "/" + Name(7, 1) + ".ts"));
  EXPECT_FALSE(fs::exists(resDir_ + "/" + Name(0, 9) + ".ts"));
}

// A directory named like a segment can be listed but its contents can't be read as a file. The
// streams of 1 and 3, on either side of it, show that the pass goes on; 4 is there to be held.
TEST_F(ConversionTest, UnopenableSegmentIsReportedAndSkipped) {
  WriteSegment(resDir_ + "/" + Name(1) + ".tavex", clip_, 0);
  fs::create_directory(resDir_ + "/" + Name(2) + ".tavex");  // listed, but not a readable file
  WriteSegment(resDir_ + "/" + Name(3) + ".tavex", clip_, 0);
  WriteSegment(resDir_ + "/" + Name(4) + ".tavex", clip_, 0);
  RunPasses(1, clock_);
  EXPECT_TRUE(fs::exists(resDir_ + "/" + Name(1) + ".ts"));
  EXPECT_TRUE(fs::exists(resDir_ + "/" + Name(3) + ".ts"));
}

// Cameras("storage") looks under $HOME/storage/data, so HOME is pointed at a scratch directory for
// each test. The environment belongs to the whole process, so these tests can't share it with
// others running at the same time.
class DiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = support::test::MakeTempDir("orv_home_");
    const char* old = std::getenv("HOME");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv that follows.
    oldHome_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    sink_ = std::make_shared<CaptureSink>();
    log_ = support::log::test::CaptureLogger(sink_);
    opt_.Clock = &clock_;
    opt_.Playlists = false;
    // A single pass lets each camera's conversion task finish without being told to stop.
    opt_.ConversionPasses = 1;
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    fs::remove_all(home_);
  }
  std::string home_, oldHome_;
  std::shared_ptr<CaptureSink> sink_;
  support::log::LoggerPtr log_;
  support::ManualClock clock_{sys_days{year{2025} / 4 / 1} + hours{14}};
  ProcOptions opt_;
};

TEST_F(DiscoveryTest, MissingDataDirectoryIsWaitedFor) {
  Cameras cameras("storage", log_, opt_);
  // A missing directory is no failure: Discover returns true and can be called again. The second
  // call checks that the report isn't repeated.
  ASSERT_TRUE(cameras.Discover());
  ASSERT_TRUE(cameras.Discover());
  std::string text = sink_->Text();
  EXPECT_NE(text.find("Failed to create flow\t{\"error\": \"directory does not exist\"}"),
            std::string::npos);
  // The first and the last occurrence are at the same place, so the text appears exactly once.
  EXPECT_EQ(text.find("Failed to create flow"), text.rfind("Failed to create flow"));  // once
  fs::create_directories(home_ + "/storage/data/cam1/1920-1080");
  ASSERT_TRUE(cameras.Discover());
  EXPECT_EQ(cameras.Known(), std::vector<std::string>{"cam1"});
}

// A data directory that is a link was not made by the writer: it is passed over like a missing
// one (the storage root itself may be a link), and none of its cameras is taken up.
TEST_F(DiscoveryTest, LinkedDataDirectoryIsPassedOver) {
  fs::create_directories(home_ + "/elsewhere/cam1/1920-1080");
  fs::create_directories(home_ + "/disk");
  fs::create_directory_symlink(home_ + "/disk", home_ + "/storage");
  fs::create_directory_symlink(home_ + "/elsewhere", home_ + "/disk/data");
  Cameras cameras("storage", log_, opt_);
  ASSERT_TRUE(cameras.Discover());
  EXPECT_NE(sink_->Text().find("Failed to create flow\t{\"error\": \"refusing symbolic link "),
            std::string::npos)
      << sink_->Text();
  EXPECT_TRUE(cameras.Known().empty());
  fs::remove(home_ + "/disk/data");
  fs::create_directories(home_ + "/disk/data/cam2/1920-1080");
  ASSERT_TRUE(cameras.Discover());
  EXPECT_EQ(cameras.Known(), std::vector<std::string>{"cam2"});
}

TEST_F(DiscoveryTest, PlainFileIsPassedOverAndLaterCamerasFound) {
  fs::create_directories(home_ + "/storage/data/a/720");
  // Camera b has no resolution directory yet and must be announced all the same.
  fs::create_directories(home_ + "/storage/data/b");
  std::ofstream(home_ + "/storage/data/c.txt") << "x";
  Cameras cameras("storage", log_, opt_);
  // The announcements go to stderr as well as to the log. A capture has to be fetched before the
  // next one can start.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cameras.Discover());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" start process camera:  a\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" start process camera:  b\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("camera:  c.txt"), std::string::npos) << err;
  EXPECT_NE(sink_->Text().find("start process camera:\t{\"cam_name\": \"a\"}"), std::string::npos);
  fs::create_directories(home_ + "/storage/data/d/1080");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cameras.Discover());  // a camera that appears later is taken up; a, b not again
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("camera:  a"), std::string::npos) << err;
  EXPECT_NE(err.find(" start process camera:  d\n"), std::string::npos) << err;
}

TEST_F(DiscoveryTest, SymlinkedDirectoriesAreNeverFollowed) {
  // Outside the data directory: a camera with a resolution holding two finished segments.
  std::string outside = home_ + "/elsewhere";
  fs::create_directories(outside + "/cam/720");
  // Three names make two finished segments and a newest, so a task that followed the link would
  // have work to do and would leave traces outside.
  for (int n : {1, 2, 3}) std::ofstream(outside + "/cam/720/" + Name(n) + ".tavex") << "x";
  std::string data = home_ + "/storage/data";
  fs::create_directories(data + "/real/1080");
  fs::create_directory_symlink(outside + "/cam", data + "/linkout");
  fs::create_directory_symlink(data + "/real", data + "/alias");  // a second name for one camera
  // A link one level down, at the place of a resolution directory, is tested as well as those at
  // camera level.
  fs::create_directory_symlink(outside + "/cam/720", data + "/real/linkres");
  // Collects every path below a directory into a set, so that two listings compare equal whatever
  // order the file system returns.
  auto tree = [](const std::string& dir) {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) all.insert(e.path());
    return all;
  };
  auto before = tree(outside);
  testing::internal::CaptureStderr();
  {
    // The inner block destroys cameras before the checks, so nothing can still write to the
    // outside tree or the camera logs while they are compared.
    Cameras cameras("storage", log_, opt_);
    ASSERT_TRUE(cameras.Discover());
    ASSERT_TRUE(cameras.Discover());  // a second round reports nothing again
  }                                   // the conversion tasks have ended here
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" start process camera:  real\n"), std::string::npos) << err;
  for (const char* name : {"linkout", "alias"}) {
    EXPECT_EQ(err.find(std::string("camera:  ") + name), std::string::npos) << err;
  }
  // Nothing was created or removed outside the data directory, neither streams nor logs nor
  // playlists.
  EXPECT_EQ(tree(outside), before);
  std::string text = sink_->Text();
  for (const char* name : {"linkout", "alias"}) {
    std::string record =
        std::string("symbolic link passed over:\t{\"cam_name\": \"") + name + "\"}";
    EXPECT_NE(text.find(record), std::string::npos) << text;
    EXPECT_EQ(text.find(record), text.rfind(record)) << text;
  }
  // A link at resolution level is reported in the camera's own log file and not in the captured
  // one. All .log files of the directory are joined, so the test doesn't depend on their names.
  std::string camLogs;
  for (const auto& e : fs::directory_iterator(data + "/real")) {
    if (e.path().extension() == ".log") camLogs += ReadFile(e.path());
  }
  std::string resRecord = "symbolic link passed over:\t{\"dir\": \"linkres\"}";
  EXPECT_NE(camLogs.find(resRecord), std::string::npos) << camLogs;
  EXPECT_EQ(camLogs.find(resRecord), camLogs.rfind(resRecord)) << camLogs;
}

// What drops the oldest minutes reaches a camera's playlists through its archive.
TEST_F(DiscoveryTest, EachCameraHasItsArchive) {
  fs::create_directories(home_ + "/storage/data/a/720");
  opt_.Playlists = true;
  opt_.Watch = false;
  Cameras cameras("storage", log_, opt_);
  ASSERT_TRUE(cameras.Discover());
  auto archive = cameras.Archive("a");
  ASSERT_NE(archive, nullptr);
  // An unknown camera gives a null pointer, which callers have to check for.
  EXPECT_EQ(cameras.Archive("b"), nullptr);
  // Nothing was ever converted in this directory, so there is no entry to remove and the count is
  // 0.
  EXPECT_EQ(archive->RemoveOldest("720", 1), 0u);
}

// A missing data directory is waited for, but one that exists and can't be listed is an error that
// Run returns. Stop is never requested, so Run has to come back by itself.
TEST_F(DiscoveryTest, UnlistableDataDirectoryEndsStartUp) {
  fs::create_directories(home_ + "/storage");
  std::ofstream(home_ + "/storage/data") << "not a directory";
  Cameras cameras("storage", log_, opt_);
  std::stop_source stop;
  auto st = cameras.Run(stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Not a directory"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace reader::unpacker
