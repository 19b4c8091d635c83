#include "camcore/core/gen/archive.h"

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "camcore/core/gen/M3U8_Gen.h"
#include "camcore/core/gen/gen_testing.h"
#include "media/mpegts/writer.h"

namespace camcore::gen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::CaptureSink;
using test::ExpectGolden;
using test::ReadFile;
using test::TempTree;

// A transport stream of frames pictures, 40 ms apart, of bytesPerFrame bytes each.
std::string TransportStream(int frames, size_t bytesPerFrame = 3) {
  // Collects the writer's output in memory, so that a test can write it to a file, cut it or
  // damage single bytes.
  struct Sink : mpegts::Sink {
    std::string Bytes;
    support::Status Write(std::span<const uint8_t> d) override {
      Bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
      return {};
    }
  } sink;
  mpegts::Writer w(sink, {{0x100, mpegts::CodecKind::kH264, {}}});
  // The size must be at least 1, since the first byte is overwritten. 0x65 is an H.264 NAL header
  // of type 5 (0x65 & 0x1F), an IDR picture; the other bytes are filler.
  std::vector<uint8_t> idr(bytesPerFrame, 0x84);
  idr[0] = 0x65;
  for (int i = 0; i < frames; ++i) {
    std::vector<std::span<const uint8_t>> au{idr};
    // Times are in 90 kHz ticks: 3600 ticks are 40 ms, so 25 frames make one second and 1500 make
    // a minute. Presentation and decoding times are equal, as there is no reordering.
    EXPECT_TRUE(w.WriteH264(0, i * 3600, i * 3600, au));
  }
  return sink.Bytes;
}

// Minutes past 59 carry into the hour, so a loop index can serve as the minute: minute 599 gives
// 10 + 9 = 19 hours and 59 minutes. The hour doesn't wrap into the next date, so with hour 10 the
// minute must stay below 840.
std::string Name(int n, int minute = 0, const std::string& date = "01-04-2025", int hour = 10) {
  return fmt::format("{:02}-{:02}-00_{}_videoFragment_{}.ts", hour + minute / 60, minute % 60, date,
                     n);
}

// Facts for Publish that needn't match the file on disk. 1500 frames in 60 seconds are 25 per
// second; tests that pass another duration keep the other figures.
StreamFacts Minute(double duration = 60.0) {
  return StreamFacts{.Duration = duration,
                     .Bytes = 1'000'000,
                     .PeakSecondBytes = 20'000,
                     .Frames = 1500,
                     .Codecs = "avc1.64001F"};
}

// Records every call with the path it concerns, and can fail one kind of call on one path.
class RecordingOps : public support::FileOps {
 public:
  // Write and Fsync get a bare descriptor, so the path is remembered here for their records. The
  // call is recorded even when it failed, but then no descriptor is mapped.
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = support::FileOps::Open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    calls.push_back("open " + path);
    return fd;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    calls.push_back("write " + paths_[fd]);
    return support::FileOps::Write(fd, buf, n);
  }
  int Fsync(int fd) override {
    calls.push_back("fsync " + paths_[fd]);
    return support::FileOps::Fsync(fd);
  }
  int Close(int fd) override {
    // Forgotten before the real close, because the system may hand the same number to the next
    // file opened.
    paths_.erase(fd);
    return support::FileOps::Close(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    // The two paths are joined by a space, and the reader of this record splits at the first one,
    // so the source path must not contain a space.
    calls.push_back("rename " + from + " " + to);
    return support::FileOps::Rename(from, to);
  }
  // Gives the paths in call order, repeats and failed opens included; substr(5) drops the "open "
  // prefix.
  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with("open ")) out.push_back(c.substr(5));
    }
    return out;
  }
  std::vector<std::string> calls;

 private:
  std::map<int, std::string> paths_;
};

// Real files without the syncs, for tests that publish many streams.
class NoSyncOps : public support::FileOps {
 public:
  // Returning 0 reports success, so the archive goes on as if the data had reached the disk.
  int Fsync(int) override { return 0; }
};

class ArchiveTest : public testing::Test {
 protected:
  // Members are initialised in the order they are declared, so clock_ and sink_ exist by the time
  // log_ is built from them.
  ArchiveTest()
      : clock_(test::FixedStart()),
        sink_(std::make_shared<CaptureSink>()),
        log_(std::make_shared<support::log::Logger>(
            std::vector<std::shared_ptr<support::log::Sink>>{sink_}, clock_)) {}

  // The archive gets a pointer to the fixture's clock. The fixed random value makes the output
  // repeatable: it appears as PROGRAM-ID=4242 in the master playlist. Without ops the default file
  // operations stay in place.
  ArchiveOptions Options(support::FileOps* ops = nullptr) {
    ArchiveOptions o;
    o.Clock = &clock_;
    o.Random = [] { return 4242u; };
    if (ops) o.Files = ops;
    return o;
  }
  std::string Data() const { return (tree_.root() / "data").string(); }
  fs::path Dir() const { return tree_.root() / "data/cam/720"; }
  std::string Read(const std::string& name) const { return ReadFile(Dir() / name); }

  TempTree tree_;
  support::ManualClock clock_;
  std::shared_ptr<CaptureSink> sink_;
  support::log::LoggerPtr log_;
};

// The tree of one camera with two resolutions, the second without streams yet.
TEST_F(ArchiveTest, LoadWritesGoldenPlaylists) {
  // 1500 pictures of 40 ms play for 60 seconds. Load has no index here and must take the duration
  // from the streams themselves.
  const std::string minute = TransportStream(1500);
  for (const char* n :
       {"14-04-00_01-04-2025_videoFragment_4.ts", "14-05-00_01-04-2025_videoFragment_5.ts",
        "14-07-00_01-04-2025_videoFragment_7.ts", "14-08-00_01-04-2025_videoFragment_10.ts"}) {
    tree_.File(fs::path("data/cam/1280-720") / n, minute);
  }
  // A segment with no stream beside it. Neither it nor the log file in the camera's directory may
  // turn up in a playlist.
  tree_.File("data/cam/1280-720/14-08-00_01-04-2025_videoFragment_8.tavex");
  tree_.Dir("data/cam/resolution");
  tree_.File("data/cam/reader-cam_14-00-00_01-04-2025.log");
  CameraArchive archive(Data(), "cam", log_, Options());
  archive.Load("1280-720");
  archive.Load("resolution");
  ExpectGolden("Mediacam.m3u8", ReadFile(tree_.root() / "data/cam/1280-720/Mediacam.m3u8"));
  ExpectGolden("Mastercam.m3u8", ReadFile(tree_.root() / "data/cam/Mastercam.m3u8"));
  ExpectGolden("Mediacam_2025-04-01.m3u8",
               ReadFile(tree_.root() / "data/cam/1280-720/Mediacam_2025-04-01.m3u8"));
  // A resolution without streams gets no media playlist at all, rather than an empty one.
  EXPECT_FALSE(fs::exists(tree_.root() / "data/cam/resolution/Mediacam.m3u8"));
  EXPECT_TRUE(sink_->Records().empty());
}

// A playlist after 1000 appends (with a gap in the numbers, as after lost minutes) is the one
// rebuilt from the directory.
TEST_F(ArchiveTest, ThousandAppendsEqualARebuild) {
  const std::string stream = TransportStream(2);
  std::vector<std::string> names;
  // A thousand publishes rewrite several files apiece, and syncing them would dominate the run
  // time; what is compared here is the text, not its durability.
  NoSyncOps fast;
  {
    CameraArchive archive(Data(), "cam", log_, Options(&fast));
    tree_.Dir("data/cam/720");
    archive.Load("720");
    for (int i = 0; i < 1000; ++i) {
      // The number jumps from 602 (i = 599, at 19:59) to 700 (i = 600, at 10:00 the next day),
      // which must give a discontinuity.
      int n = i < 600 ? i + 3 : i + 100;  // a gap, a day later
      names.push_back(Name(n, i % 600, i < 600 ? "01-04-2025" : "02-04-2025"));
      // The stream holds two pictures, 0.08 seconds, while its facts say 60 or 30.5. Equal
      // playlists after a restart therefore show that the durations were remembered and not
      // measured again.
      tree_.File(fs::path("data/cam/720") / names.back(), stream);
      archive.Publish("720", names.back(), Minute(i == 10 ? 30.5 : 60.0));
    }
  }
  const std::string appended = Read("Mediacam.m3u8");
  const std::string live = Read("Livecam.m3u8");
  const std::string day = Read("Mediacam_2025-04-01.m3u8");

  // Restarted with the index: the same text.
  {
    CameraArchive archive(Data(), "cam", log_, Options());
    archive.Load("720");
  }
  EXPECT_EQ(Read("Mediacam.m3u8"), appended);
  EXPECT_EQ(Read("Livecam.m3u8"), live);
  EXPECT_EQ(Read("Mediacam_2025-04-01.m3u8"), day);

  // Rebuilt from the directory alone (no index, no playlists but the old one's durations).
  fs::remove(Dir() / std::string(kIndexName));
  fs::remove(Dir() / "Mediacam_2025-04-01.m3u8");
  {
    CameraArchive archive(Data(), "cam", log_, Options());
    archive.Load("720");
  }
  EXPECT_EQ(Read("Mediacam.m3u8"), appended);
  EXPECT_EQ(Read("Mediacam_2025-04-01.m3u8"), day);
  // And what the listing-based builder makes of it.
  auto rebuilt = BuildMediaPlaylist(StringDirEntryList(Dir().string(), "ts", log_), 60.0, log_,
                                    [](const std::string& n) -> std::optional<double> {
                                      // Publish number i = 10 had n = 13 and minute 10, the one
                                      // entry of 30.5 seconds.
                                      return n == Name(13, 10) ? 30.5 : 60.0;
                                    });
  EXPECT_EQ(*hls::Encode(rebuilt), appended);
  EXPECT_NE(appended.find("#EXT-X-DISCONTINUITY\n#EXTINF:60.000,\n./" + Name(700, 0, "02-04-2025")),
            std::string::npos);
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(ArchiveTest, StartUpReadsNoMeasuredStream) {
  const std::string stream = TransportStream(25);
  {
    CameraArchive archive(Data(), "cam", log_, Options());
    tree_.Dir("data/cam/720");
    archive.Load("720");
    for (int i = 0; i < 50; ++i) {
      // 25 pictures last one second, so here the facts passed to Publish agree with the file.
      tree_.File(fs::path("data/cam/720") / Name(i, i), stream);
      archive.Publish("720", Name(i, i), Minute(1.0));
    }
  }
  // One stream published while the index could not be appended to (a stop between the two).
  tree_.File(fs::path("data/cam/720") / Name(50, 50), stream);
  RecordingOps ops;
  {
    CameraArchive archive(Data(), "cam", log_, Options(&ops));
    archive.Load("720");
  }
  // A set, because the new stream may be opened more than once and what counts is which streams
  // were touched. Opens of playlists and of the index are ignored.
  std::set<std::string> streams;  // checked at its head, then measured
  for (const auto& p : ops.Opened()) {
    if (p.ends_with(".ts")) streams.insert(fs::path(p).filename());
  }
  EXPECT_EQ(streams, std::set<std::string>{Name(50, 50)});
  // 25 pictures of 40 ms give 1.000, a duration that can come from nowhere but the stream itself.
  EXPECT_NE(Read("Mediacam.m3u8").find("#EXTINF:1.000,\n./" + Name(50, 50)), std::string::npos);

  // Again: now all of them are measured.
  RecordingOps again;
  {
    CameraArchive archive(Data(), "cam", log_, Options(&again));
    archive.Load("720");
  }
  // The previous Load must have put its measurement into the index; otherwise stream 50 would be
  // opened again here.
  for (const auto& p : again.Opened()) EXPECT_FALSE(p.ends_with(".ts")) << p;
}

// A broken stream is deleted when its segment is still there, since it can then be converted
// again. Without the segment the file stays on disk but is left out of the kept streams.
TEST_F(ArchiveTest, DamagedStreamsAreConvertedAgainOrLeftOut) {
  struct Case {
    std::string What;
    std::string Bytes;
    bool Segment;  // its segment file is still there
    bool Removed;
  };
  const std::string good = TransportStream(3);
  std::string badSync = good;
  // Offset 188 is the sync byte of the second packet; the first packet stays intact, so checking
  // the first byte of the file alone would not find the damage.
  badSync[188] = 0;
  const Case cases[] = {
      {"empty, with its segment", "", true, true},
      {"cut inside its first packet", good.substr(0, 100), true, true},
      {"first packets do not parse", badSync, true, true},
      {"a packet short at the start", good.substr(1), true, true},
      {"empty, segment gone", "", false, false},
      {"whole", good, true, false},
  };
  for (const auto& c : cases) {
    // A tree per case, so that files of one case can't affect the next. The log is discarded
    // because this test judges the files and the kept state.
    TempTree tree;
    tree.File("data/cam/720/" + Name(1), c.Bytes);
    // Cutting three characters takes off ".ts"; the segment has the same name with its own
    // extension.
    if (c.Segment) tree.File("data/cam/720/" + Name(1).substr(0, Name(1).size() - 3) + ".tavex");
    CameraArchive archive((tree.root() / "data").string(), "cam", support::log::Discard(),
                          Options());
    archive.Load("720");
    EXPECT_EQ(!fs::exists(tree.root() / "data/cam/720" / Name(1)), c.Removed) << c.What;
    // Being on disk isn't enough to be kept: the empty stream without a segment still exists and
    // must give false.
    EXPECT_EQ(archive.IsKept("720", Name(1)), c.What == "whole") << c.What;
  }
}

// Days are local days by the names' dates; a day's playlist ends once the local clock has left
// it, across a change of the UTC offset.
TEST_F(ArchiveTest, DayPlaylistsEndWithTheLocalDayAcrossDst) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 26 October 2025: 03:00 CEST becomes 02:00 CET, so 02:30 comes twice.
  support::ManualClock clock(sys_days{year{2025} / 10 / 26} + hours{1} + minutes{40});  // 02:40 CET
  ArchiveOptions o = Options();
  o.Clock = &clock;
  tree_.Dir("data/cam/720");
  CameraArchive archive(Data(), "cam", log_, o);
  archive.Load("720");
  // No files are made in this test: Publish goes by the name and the facts. This stream belongs to
  // 25 October, which is over by the local clock, so its playlist must be closed straight away.
  archive.Publish("720", Name(1, 0, "25-10-2025", 23), Minute());
  // This name and the next differ in the number alone, as the local time 02:30 occurs twice. Both
  // must be listed, in the order of their numbers.
  archive.Publish("720", Name(2, 30, "26-10-2025", 2), Minute());  // CEST
  archive.Publish("720", Name(3, 30, "26-10-2025", 2), Minute());  // CET
  std::string before = Read("Mediacam_2025-10-25.m3u8");
  std::string day = Read("Mediacam_2025-10-26.m3u8");
  EXPECT_NE(before.find("#EXT-X-ENDLIST\n"), std::string::npos) << before;
  EXPECT_EQ(day.find("#EXT-X-ENDLIST"), std::string::npos) << day;
  EXPECT_NE(day.find("#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-MEDIA-SEQUENCE:2\n"), std::string::npos)
      << day;
  // The second entry follows the first with no discontinuity tag between them, since 2 and 3 are
  // consecutive; the repeated clock time must not count as a break.
  EXPECT_NE(day.find(Name(2, 30, "26-10-2025", 2) + "\n#EXTINF:60.000,\n./" +
                     Name(3, 30, "26-10-2025", 2)),
            std::string::npos)
      << day;

  // 23:59:59 CET is 22:59:59 UTC: the day still runs (it would be over at 23:00 CEST).
  clock.Advance(sys_days{year{2025} / 10 / 26} + hours{22} + minutes{59} + seconds{59} -
                clock.Now());
  archive.Tick();
  EXPECT_EQ(Read("Mediacam_2025-10-26.m3u8"), day);
  // Now it is 23:00 UTC, midnight in CET. Tick must close the day without a new publish, and by
  // adding the end tag alone.
  clock.Advance(seconds{1});
  archive.Tick();
  EXPECT_EQ(Read("Mediacam_2025-10-26.m3u8"), day + "#EXT-X-ENDLIST\n");
  // The environment belongs to the whole process, so later tests would run in the Berlin zone
  // without this. The checks above are EXPECTs, which don't return early, so this point is reached
  // even when they fail.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The live window slides over the newest ten minutes; removing from the front advances the
// media and discontinuity sequences of every playlist (RFC 8216 §6.2.2), also after a restart.
TEST_F(ArchiveTest, LiveWindowAndRemovalKeepSequenceNumbers) {
  tree_.Dir("data/cam/720");
  auto archive = std::make_unique<CameraArchive>(Data(), "cam", log_, Options());
  archive->Load("720");
  // Numbers 5..9, then a restart at 0..9 (a discontinuity), and one more gap before 20.
  std::vector<std::string> names;
  // Sequence numbers run on across the restart: 5 to 9 keep theirs, the new 0 to 9 become 10 to
  // 19, and number 20 becomes 20.
  for (int n = 5; n < 10; ++n) names.push_back(Name(n, n));
  for (int n = 0; n < 10; ++n) names.push_back(Name(n, 20 + n));
  names.push_back(Name(20, 40));
  for (const auto& n : names) {
    tree_.File(fs::path("data/cam/720") / n, TransportStream(2));
    archive->Publish("720", n, Minute());
  }
  // 16 entries with sequence numbers 5..20; the live window holds the last 10 (11..20).
  auto header = [](std::string_view text) {
    return std::string(text.substr(0, text.find("#EXTINF")));
  };
  // The window starts at sequence 11, the restarted number 1. The discontinuity stood before
  // number 0 (sequence 10), which has left the window, so the discontinuity sequence is 1.
  EXPECT_EQ(header(Read("Livecam.m3u8")),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-MEDIA-SEQUENCE:11\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-TARGETDURATION:60\n");
  EXPECT_EQ(std::count(names.begin(), names.end(), names[0]), 1);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(Read("Livecam.m3u8"), "#EXTINF"), 10u);
  // The newline in the pattern keeps #EXT-X-DISCONTINUITY-SEQUENCE from being counted as well.
  EXPECT_EQ(count(Read("Livecam.m3u8"), "#EXT-X-DISCONTINUITY\n"), 1u);  // before number 20

  // The oldest six go, the restart's discontinuity with them.
  for (int i = 0; i < 6; ++i) fs::remove(Dir() / names[i]);
  EXPECT_EQ(archive->RemoveOldest("720", 6), 6u);
  std::string media = Read("Mediacam.m3u8");
  EXPECT_EQ(header(media),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-MEDIA-SEQUENCE:11\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-TARGETDURATION:60\n");
  EXPECT_EQ(count(media, "#EXTINF"), 10u);
  EXPECT_EQ(media.find("./" + names[5]), std::string::npos);
  std::string day = Read("Mediacam_2025-04-01.m3u8");
  // An EVENT playlist may only grow at its end, so once entries have left the front the playlist
  // type must go.
  EXPECT_EQ(day.find("PLAYLIST-TYPE"), std::string::npos) << "minutes left its front: " << day;
  EXPECT_NE(day.find("#EXT-X-MEDIA-SEQUENCE:11\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n"),
            std::string::npos)
      << day;
  // A name the archive doesn't keep is no error; it just doesn't count as removed.
  EXPECT_EQ(archive->Remove("720", {"not-kept.ts"}), 0u);

  // A restart reads the same state back, and so does one after a stream vanished meanwhile.
  const std::string live = Read("Livecam.m3u8");
  // The new archive is constructed before the assignment destroys the old one, so both exist for a
  // moment; Load runs once the old one is gone.
  archive = std::make_unique<CameraArchive>(Data(), "cam", log_, Options());
  archive->Load("720");
  EXPECT_EQ(Read("Mediacam.m3u8"), media);
  EXPECT_EQ(Read("Livecam.m3u8"), live);
  // names[6] is the oldest stream still kept, with sequence 11. Load must notice that it is gone
  // and start the playlist at 12.
  fs::remove(Dir() / names[6]);
  archive = std::make_unique<CameraArchive>(Data(), "cam", log_, Options());
  archive->Load("720");
  EXPECT_NE(Read("Mediacam.m3u8").find("#EXT-X-MEDIA-SEQUENCE:12\n"), std::string::npos);
  tree_.File(fs::path("data/cam/720") / Name(21, 41), TransportStream(2));
  archive->Publish("720", Name(21, 41), Minute());
  // Nine entries, 12 to 20, were left; with 21 the window is full again at ten and still starts at
  // 12.
  EXPECT_NE(Read("Livecam.m3u8").find("#EXT-X-MEDIA-SEQUENCE:12\n"), std::string::npos)
      << Read("Livecam.m3u8");
}

// The numbers a player gives every stream of a playlist (RFC 8216 §6.2.2): its media sequence
// number, its discontinuity sequence number, and whether a tag stands before it.
struct Numbered {
  uint64_t Sequence = 0;
  uint64_t Discontinuity = 0;
  bool Tagged = false;
  bool operator==(const Numbered&) const = default;
};
std::map<std::string, Numbered> NumbersOf(const std::string& text) {
  std::map<std::string, Numbered> out;
  uint64_t seq = 0, disc = 0;
  bool tag = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) seq = std::stoull(line.substr(22));
    if (line.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:")) disc = std::stoull(line.substr(30));
    if (line == "#EXT-X-DISCONTINUITY") {
      tag = true;
      ++disc;
    }
    if (line.starts_with("./")) {
      out[line.substr(2)] = Numbered{seq++, disc, tag};
      tag = false;
    }
  }
  return out;
}

// Restarts, compactions and removals never renumber a stream: every playlist gives it the same
// numbers, before and after; a removal from the middle leaves a tag on the stream after it.
TEST_F(ArchiveTest, RestartsKeepEveryPlaylistsNumbers) {
  struct Case {
    std::string What;
    std::vector<int> Numbers;        // file numbers in publishing order; minute i is 10:i
    std::vector<int> Minutes;        // the minute of each name (a clock step goes back); empty: i
    std::vector<int> RemoveLive;     // positions removed while running, before the restart
    std::vector<int> RemoveStopped;  // positions whose file goes while the reader is stopped
    bool DropIndex = false;          // the index is lost too (rebuilt from the directory)
  };
  const Case cases[] = {
      {"plain restart", {1, 2, 3, 4, 5}, {}, {}, {}},
      {"gaps in the numbers", {4, 5, 7, 8, 12, 13}, {}, {}, {}},
      {"gaps, index lost", {4, 5, 7, 8, 12, 13}, {}, {}, {}, true},
      {"oldest removed", {4, 5, 7, 8, 9}, {}, {0, 1}, {}},
      {"a minute from the middle", {5, 6, 7, 8, 9}, {}, {2}, {}},
      {"the tagged minute from the middle", {5, 7, 8, 9}, {}, {1}, {}},
      {"from the middle while stopped (compacted)", {5, 6, 7, 8, 9}, {}, {}, {2}},
      {"oldest while stopped", {5, 6, 7, 8, 9}, {}, {}, {0}},
      {"gaps, oldest while stopped (compacted)", {4, 5, 7, 8, 12}, {}, {}, {0, 1}},
      {"clock stepped back 3 minutes", {1, 2, 3, 4, 5}, {10, 11, 12, 9, 10}, {}, {}},
      {"clock stepped back, index lost", {1, 2, 3, 4, 5}, {10, 11, 12, 9, 10}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TempTree tree;
    const fs::path dir = tree.root() / "data/cam/720";
    tree.Dir("data/cam/720");
    std::vector<std::string> names;
    for (size_t i = 0; i < c.Numbers.size(); ++i) {
      names.push_back(Name(c.Numbers[i], c.Minutes.empty() ? static_cast<int>(i) : c.Minutes[i]));
      tree.File(fs::path("data/cam/720") / names.back(), TransportStream(2));
    }
    auto playlists = [&] {
      std::map<std::string, std::map<std::string, Numbered>> out;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".m3u8") out[e.path().filename()] = NumbersOf(ReadFile(e));
      }
      return out;
    };
    std::map<std::string, std::map<std::string, Numbered>> before;
    std::set<std::string> gone;
    {
      CameraArchive archive((tree.root() / "data").string(), "cam", log_, Options());
      archive.Load("720");
      for (const auto& n : names) archive.Publish("720", n, Minute());
      before = playlists();
      std::vector<std::string> drop;
      for (int i : c.RemoveLive) drop.push_back(names[i]);
      for (const auto& n : drop) fs::remove(dir / n);
      EXPECT_EQ(archive.Remove("720", drop), drop.size());
      gone.insert(drop.begin(), drop.end());
      if (!drop.empty()) before = playlists();
    }
    for (int i : c.RemoveStopped) {
      fs::remove(dir / names[i]);
      gone.insert(names[i]);
    }
    if (c.DropIndex) fs::remove(dir / std::string(kIndexName));
    auto after = [&] {
      CameraArchive archive((tree.root() / "data").string(), "cam", log_, Options());
      archive.Load("720");
      return playlists();
    }();
    {
      // And once more, from what that start wrote.
      CameraArchive archive((tree.root() / "data").string(), "cam", log_, Options());
      archive.Load("720");
      EXPECT_EQ(playlists(), after);
    }

    // One stream, one pair of numbers, in every playlist.
    std::map<std::string, Numbered> all;
    for (const auto& [file, streams] : after) {
      for (const auto& [name, n] : streams) {
        auto [it, fresh] = all.try_emplace(name, n);
        EXPECT_TRUE(fresh || it->second == n) << name << " in " << file;
      }
    }
    std::vector<std::string> left;
    for (const auto& n : names) {
      if (!gone.contains(n)) left.push_back(n);
    }
    ASSERT_EQ(all.size(), left.size());
    const bool middle = !c.RemoveStopped.empty() && c.RemoveStopped.front() > 0;
    for (size_t i = 0; i < left.size(); ++i) {
      const Numbered& n = all[hls::EscapePathSegment(left[i])];
      // Each number follows the one before; a tag stands wherever the file numbers skip.
      if (i > 0) {
        const Numbered& p = all[hls::EscapePathSegment(left[i - 1])];
        EXPECT_EQ(n.Sequence, p.Sequence + 1) << left[i];
        EXPECT_EQ(n.Discontinuity, p.Discontinuity + n.Tagged) << left[i];
        EXPECT_EQ(n.Tagged || *FileNumber(left[i]) == *FileNumber(left[i - 1]) + 1, true)
            << left[i];
      }
      if (middle) continue;  // the streams after a removal from the middle move up by one
      for (const auto& [file, streams] : before) {
        auto it = streams.find(hls::EscapePathSegment(left[i]));
        if (it != streams.end() && file != "Livecam.m3u8") {
          EXPECT_EQ(it->second.Sequence, n.Sequence) << left[i] << " in " << file;
          EXPECT_EQ(it->second.Discontinuity, n.Discontinuity) << left[i] << " in " << file;
        }
      }
    }
    // A removal while stopped numbers as the same removal while running would have.
    if (middle) {
      TempTree twin;
      twin.Dir("data/cam/720");
      for (const auto& n : names) twin.File(fs::path("data/cam/720") / n, TransportStream(2));
      CameraArchive running((twin.root() / "data").string(), "cam", log_, Options());
      running.Load("720");
      for (const auto& n : names) running.Publish("720", n, Minute());
      std::vector<std::string> drop(gone.begin(), gone.end());
      for (const auto& n : drop) fs::remove(twin.root() / "data/cam/720" / n);
      running.Remove("720", drop);
      EXPECT_EQ(NumbersOf(ReadFile(twin.root() / "data/cam/720/Mediacam.m3u8")),
                after["Mediacam.m3u8"]);
    }
  }
}

// Each playlist's target duration comes from what it lists: a long stream once out of the live
// window no longer holds the live edge back.
// With only the newest streams in memory (the rest on disk), every playlist, entry and number
// is the same as with all of them there: publishing (a stream converted late among them), removals
// at the front, in the middle and at the back, and a restart.
TEST_F(ArchiveTest, StreamsOnDiskGiveTheSamePlaylists) {
  NoSyncOps ops;
  std::vector<std::string> names;
  for (int day = 0; day < 3; ++day) {
    for (int m = 0; m < 100; ++m) {
      const int n = day * 100 + m;
      if (n % 37 == 36) continue;  // a gap in the numbers: a tag
      names.push_back(Name(n, m, fmt::format("{:02}-04-2025", day + 1), 0));
    }
  }
  names.push_back(Name(36, 36, "01-04-2025", 0));  // converted late: out of number order
  const std::vector<std::string> removed = {names[0],   names[1],   names[2],    names[150],
                                            names[151], names[120], names.back()};
  struct Run {
    std::vector<std::string> Snapshots;
    size_t InMemory = 0, Size = 0;
    bool ColdKept = false;
  };
  auto run = [&](size_t resident) {
    TempTree tree;
    const fs::path dir = tree.root() / "data/cam/720";
    tree.Dir("data/cam/720");
    for (const auto& n : names) tree.File(fs::path("data/cam/720") / n, TransportStream(2));
    ArchiveOptions o = Options(&ops);
    o.LiveWindow = seconds{120};
    o.MediaWindow = seconds{180};
    o.Resident = resident;
    Run out;
    auto snapshot = [&](CameraArchive& a) {
      std::string text;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".m3u8") text += e.path().filename().string() + ReadFile(e);
      }
      for (const auto& e : a.Entries("720")) {
        text += fmt::format("{} {} {}\n", e.Name, e.Sequence, e.Discontinuity);
      }
      for (const auto& n : a.Oldest("720", 3).value_or(std::vector<std::string>{})) text += n;
      out.Snapshots.push_back(text);
    };
    {
      CameraArchive archive((tree.root() / "data").string(), "cam", log_, o);
      archive.Load("720");
      for (const auto& n : names) archive.Publish("720", n, Minute());
      snapshot(archive);
      out.ColdKept = archive.IsKept("720", names[100]);
      for (const auto& n : removed) fs::remove(dir / n);
      EXPECT_EQ(archive.RemoveOldest("720", 3), 3u);
      EXPECT_EQ(archive.Remove("720", {removed.begin() + 3, removed.end()}), 4u);
      EXPECT_EQ(archive.Remove("720", removed), 0u);  // told again: nothing
      out.ColdKept = out.ColdKept && !archive.IsKept("720", names[150]);
      snapshot(archive);
    }
    CameraArchive archive((tree.root() / "data").string(), "cam", log_, o);
    archive.Load("720");
    snapshot(archive);
    archive.Publish("720", Name(400, 10, "04-04-2025", 0), Minute());
    snapshot(archive);
    archive.With("720", [&](ResolutionArchive& a) {
      out.InMemory = a.InMemory();
      out.Size = a.Size();
    });
    return out;
  };
  const Run all = run(size_t{1} << 20);
  const Run newest = run(0);
  ASSERT_EQ(all.Snapshots.size(), newest.Snapshots.size());
  for (size_t i = 0; i < all.Snapshots.size(); ++i) {
    EXPECT_EQ(all.Snapshots[i], newest.Snapshots[i]) << "snapshot " << i;
  }
  EXPECT_TRUE(newest.ColdKept);
  EXPECT_EQ(all.InMemory, all.Size);
  EXPECT_EQ(newest.Size, all.Size);
  EXPECT_LT(newest.InMemory, 70u);  // the running day (one stream) and the oldest few
}

TEST_F(ArchiveTest, TargetDurationFollowsTheListedStreams) {
  tree_.Dir("data/cam/720");
  ArchiveOptions o = Options();
  o.LiveWindow = seconds{180};
  CameraArchive archive(Data(), "cam", log_, o);
  archive.Load("720");
  auto target = [&](const std::string& name) {
    std::string t = Read(name);
    size_t at = t.find("#EXT-X-TARGETDURATION:");
    return std::stoi(t.substr(at + 22));
  };
  archive.Publish("720", Name(1, 0), Minute(98.2));
  EXPECT_EQ(target("Livecam.m3u8"), 99);
  for (int n = 2; n <= 4; ++n) archive.Publish("720", Name(n, n), Minute(59.6));
  EXPECT_EQ(target("Livecam.m3u8"), 60);
  EXPECT_EQ(target("Mediacam.m3u8"), 99);
  EXPECT_EQ(target("Mediacam_2025-04-01.m3u8"), 99);
  fs::remove(Dir() / Name(1, 0));
  archive.Remove("720", {Name(1, 0)});
  EXPECT_EQ(target("Mediacam.m3u8"), 60);
  EXPECT_EQ(target("Mediacam_2025-04-01.m3u8"), 60);
}

// Numbers read back are checked: a damaged entry is measured again from its stream, with a
// record, and never reaches a playlist.
TEST_F(ArchiveTest, DamagedIndexEntriesAreMeasuredAgain) {
  const std::string good = "E\t" + Name(2, 1) + "\t60.000000\t1000\t10\t1500\tavc1.64001F\t0\n";
  const std::string damaged[] = {
      "nan", "inf", "-inf", "1.8e19", "18446744073709551616.0", "-5.0", "0.000000", "1e300", "",
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d);
    TempTree tree;
    tree.File("data/cam/720/" + Name(1), TransportStream(25));
    tree.File("data/cam/720/" + Name(2, 1), TransportStream(25));
    std::string index = "#orv-index\t1\tfirst=1\tdiscontinuities=0\n";
    index += "E\t" + Name(1) + "\t" + d + "\t1000\t10\t1500\tavc1.64001F\t0\n" + good;
    tree.File("data/cam/720/" + std::string(kIndexName), GzipMember(index));
    auto sink = std::make_shared<CaptureSink>();
    auto log = std::make_shared<support::log::Logger>(
        std::vector<std::shared_ptr<support::log::Sink>>{sink}, clock_);
    CameraArchive archive((tree.root() / "data").string(), "cam", log, Options());
    archive.Load("720");
    EXPECT_EQ(sink->Count("Damaged index entry is measured again:"), 1);
    std::string media = ReadFile(tree.root() / "data/cam/720/Mediacam.m3u8");
    EXPECT_NE(media.find("#EXT-X-TARGETDURATION:60\n"), std::string::npos) << media;
    EXPECT_NE(media.find("#EXTINF:1.000,\n./" + Name(1) + "\n"), std::string::npos) << media;
    // Put back in number order, as a rebuild lists them.
    EXPECT_LT(media.find(Name(1)), media.find(Name(2, 1))) << media;
  }
}

// Old index files (a header without its line count, entries without a frame rate) still load,
// and their numbering is kept.
TEST_F(ArchiveTest, OlderIndexFilesLoad) {
  tree_.File("data/cam/720/" + Name(7, 7), TransportStream(2));
  tree_.File("data/cam/720/" + Name(9, 9), TransportStream(2));
  std::string index = "#orv-index\t1\tfirst=40\tdiscontinuities=3\n";
  index += "E\t" + Name(7, 7) + "\t60.000000\t1000\t10\t1500\tavc1.64001F\t0\n";
  index += "E\t" + Name(9, 9) + "\t60.000000\t1000\t10\t1500\tavc1.64001F\t1\n";
  tree_.File("data/cam/720/" + std::string(kIndexName), GzipMember(index));
  CameraArchive archive(Data(), "cam", log_, Options());
  archive.Load("720");
  auto numbers = NumbersOf(Read("Mediacam.m3u8"));
  EXPECT_EQ(numbers[Name(7, 7)], (Numbered{40, 3, false}));
  EXPECT_EQ(numbers[Name(9, 9)], (Numbered{41, 4, true}));
  auto entries = archive.Entries("720");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Number, 9);
  EXPECT_EQ(entries[1].Sequence, 41u);
  EXPECT_TRUE(entries[1].Discontinuity);
  EXPECT_EQ(entries[1].Start, StartOf(Name(9, 9)));
  EXPECT_EQ(ReadIndexEntries(Dir().string()).size(), 2u);
  EXPECT_TRUE(sink_->Records().empty());
}

// PROGRAM-ID is drawn once per variant and kept, also across a restart.
TEST_F(ArchiveTest, ProgramIdsStayTheSame) {
  tree_.Dir("data/cam/720");
  uint32_t next = 1;
  ArchiveOptions o = Options();
  o.Random = [&] { return next++; };
  auto master = [&] { return ReadFile(tree_.root() / "data/cam/Mastercam.m3u8"); };
  {
    CameraArchive archive(Data(), "cam", log_, o);
    archive.Load("720");
    for (int n = 0; n < 3; ++n) archive.Publish("720", Name(n, n), Minute());
  }
  EXPECT_NE(master().find("PROGRAM-ID=1,"), std::string::npos) << master();
  CameraArchive archive(Data(), "cam", log_, o);
  archive.Load("720");
  archive.Publish("720", Name(3, 3), Minute());
  EXPECT_NE(master().find("PROGRAM-ID=1,"), std::string::npos) << master();
}

// Every file is synced before it takes its name, and its directory after.
TEST_F(ArchiveTest, EveryRenameFollowsAFsyncAndPrecedesADirectorySync) {
  tree_.Dir("data/cam/720");
  RecordingOps ops;
  CameraArchive archive(Data(), "cam", log_, Options(&ops));
  archive.Load("720");
  for (int i = 0; i < 3; ++i) archive.Publish("720", Name(i, i), Minute());
  archive.RemoveOldest("720", 1);
  int renames = 0;
  for (size_t i = 0; i < ops.calls.size(); ++i) {
    const std::string& c = ops.calls[i];
    if (!c.starts_with("rename ")) continue;
    ++renames;
    // The source path lies between the seven characters of "rename " and the next space.
    std::string from = c.substr(7, c.find(' ', 7) - 7);
    std::string dir = fs::path(from).parent_path();
    bool synced = false;
    // Looks back no further than the previous rename. A sync of an earlier temporary file of the
    // same name thus can't pass for a sync of this one.
    for (size_t j = i; j-- > 0 && !ops.calls[j].starts_with("rename ");) {
      if (ops.calls[j] == "fsync " + from) synced = true;
    }
    EXPECT_TRUE(synced) << c;
    // An ASSERT, because the next two records are read below and must exist.
    ASSERT_LT(i + 2, ops.calls.size()) << c;
    EXPECT_EQ(ops.calls[i + 1], "open " + dir) << c;
    EXPECT_EQ(ops.calls[i + 2], "fsync " + dir) << c;
  }
  // Per publish: index, media, day, live, master; the index's appends are synced in place.
  EXPECT_GE(renames, 3 * 4);
  for (size_t i = 0; i < ops.calls.size(); ++i) {
    // Matches writes to the index under its final name, that is, appends. A rewrite under a
    // temporary name has another path and is covered by the rename loop.
    if (ops.calls[i] == "write " + (Dir() / std::string(kIndexName)).string()) {
      EXPECT_EQ(ops.calls[i + 1], "fsync " + (Dir() / std::string(kIndexName)).string());
    }
  }
}

TEST_F(ArchiveTest, FailedWritesAreReportedAndMasterStillWritten) {
  struct Case {
    std::string What;
    std::string Blocker;  // a directory where the file would go
    int Creates;
    int Writes;
  };
  // With the temporary name taken, opening fails and both messages appear. With the final name
  // taken, the temporary file can be made and the rename fails, so the write message appears
  // alone.
  const Case cases[] = {
      {"temporary file can't be made", ".Mediacam.m3u8.tmp", 1, 1},
      {"rename onto a directory fails", "Mediacam.m3u8", 0, 1},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.File("data/cam/720/" + Name(3), TransportStream(2));
    tree.Dir("data/cam/720/" + c.Blocker);
    // A sink of its own makes the message counts of a case start at zero.
    auto sink = std::make_shared<CaptureSink>();
    auto log = std::make_shared<support::log::Logger>(
        std::vector<std::shared_ptr<support::log::Sink>>{sink}, clock_);
    CameraArchive archive((tree.root() / "data").string(), "cam", log, Options());
    archive.Load("720");
    EXPECT_EQ(sink->Count("Error when creating a Media Playlist:"), c.Creates) << c.What;
    EXPECT_EQ(sink->Count("Error when writing to a Media Playlist:"), c.Writes) << c.What;
    EXPECT_TRUE(fs::exists(tree.root() / "data/cam/Mastercam.m3u8")) << c.What;
    EXPECT_TRUE(fs::exists(tree.root() / "data/cam/720/Livecam.m3u8")) << c.What;
    // In the first case the path exists because it is the blocking directory. In the second it
    // would be the temporary file, which must be removed after the failed rename.
    EXPECT_EQ(fs::exists(tree.root() / "data/cam/720/.Mediacam.m3u8.tmp"), c.Creates == 1)
        << c.What << ": temporary file left behind";
  }
}

// Measured values replace the fixed ones variant by variant, once something is published.
TEST_F(ArchiveTest, MasterPlaylistCarriesMeasuredValues) {
  tree_.Dir("data/cam/1280-720");
  tree_.Dir("data/cam/1920-1080");
  CameraArchive archive(Data(), "cam", log_, Options());
  archive.Load("1280-720");
  archive.Load("1920-1080");
  const std::string fixed =
      "#EXTM3U\n#EXT-X-VERSION:6\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=4242,BANDWIDTH=750000,CODECS=\"avc1.42E01E\","
      "RESOLUTION=1280x720,NAME=\"cam-camera 1280-720\",FRAME-RATE=29.997\n"
      "./1280-720/Mediacam.m3u8\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=4242,BANDWIDTH=550000,CODECS=\"avc1.42E01E\","
      "RESOLUTION=1920x1080,NAME=\"cam-camera 1920-1080\",FRAME-RATE=29.997\n"
      "./1920-1080/Mediacam.m3u8\n";
  EXPECT_EQ(ReadFile(tree_.root() / "data/cam/Mastercam.m3u8"), fixed);

  StreamFacts a{.Duration = 60,
                .Bytes = 11'700'000,
                .PeakSecondBytes = 250'001,
                .Frames = 1500,
                .Codecs = "avc1.640028,mp4a.40.2"};
  StreamFacts b{.Duration = 30,
                .Bytes = 3'000'000,
                .PeakSecondBytes = 120'000,
                .Frames = 750,
                .Codecs = "avc1.640028,mp4a.40.2"};
  archive.Publish("1920-1080", Name(1), a);
  archive.Publish("1920-1080", Name(2, 1), b);
  std::string master = ReadFile(tree_.root() / "data/cam/Mastercam.m3u8");
  EXPECT_NE(master.find("#EXT-X-STREAM-INF:PROGRAM-ID=4242,BANDWIDTH=1560000,"
                        "AVERAGE-BANDWIDTH=1306667,CODECS=\"avc1.640028,mp4a.40.2\","
                        "RESOLUTION=1920x1080,NAME=\"cam-camera 1920-1080\",FRAME-RATE=25.000\n"),
            std::string::npos)
      << master;
  EXPECT_NE(master.find("BANDWIDTH=750000,CODECS=\"avc1.42E01E\",RESOLUTION=1280x720"),
            std::string::npos)
      << master;
}

TEST_F(ArchiveTest, SegmentsWithoutPictureAreRecordedOnce) {
  tree_.Dir("data/cam/720");
  {
    CameraArchive archive(Data(), "cam", log_, Options());
    archive.Load("720");
    archive.RecordNoPicture("720", "x_videoFragment_1.tavex");
    // The repeat must be recognised and not logged again.
    archive.RecordNoPicture("720", "x_videoFragment_1.tavex");
  }
  EXPECT_EQ(sink_->Count("Segment gave no picture, not published:"), 1);
  // A new archive knows of the segment only if the first one stored it on disk.
  CameraArchive archive(Data(), "cam", log_, Options());
  archive.Load("720");
  EXPECT_TRUE(archive.HasNoPicture("720", "x_videoFragment_1.tavex"));
  EXPECT_FALSE(fs::exists(Dir() / "Mediacam.m3u8"));
}

// A reader polling the playlists during many rewrites sees only whole playlists.
TEST_F(ArchiveTest, ReadersNeverSeeAPartialPlaylist) {
  tree_.Dir("data/cam/720");
  CameraArchive archive(Data(), "cam", log_, Options());
  archive.Load("720");
  // Published before the poller starts, so that the three playlists exist from its first read and
  // an empty text can't just mean "not written yet".
  for (int n = 0; n < 200; ++n) archive.Publish("720", Name(n, n), Minute());
  std::atomic<bool> done = false;
  int reads = 0, bad = 0;
  std::thread poller([&] {
    // The bound ends the thread even if done were never set.
    for (int i = 0; i < 1000000 && !done; ++i) {
      for (const char* name : {"Mediacam.m3u8", "Livecam.m3u8", "Mediacam_2025-04-01.m3u8"}) {
        std::string m = ReadFile(Dir() / name);
        // ReadFile gives an empty text for a missing file. A whole playlist ends with its last
        // entry here: the clock doesn't move, so the day isn't closed with an end tag.
        bad += m.empty() || !m.ends_with(".ts\n");
      }
      ++reads;
    }
  });
  for (int n = 200; n < 400; ++n) archive.Publish("720", Name(n, n), Minute());
  done = true;
  // The counters are plain ints written by the poller; they may be read once join has returned.
  poller.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  for (const auto& e : fs::directory_iterator(Dir())) {
    EXPECT_NE(e.path().extension(), ".tmp") << "left behind: " << e.path();
  }
}

TEST(StreamFactsTest, ScanGivesPicturesTimesAndBusiestSecond) {
  // 60 pictures at 25 per second: 2.4 s; the first second holds 25 of them.
  std::string ts = TransportStream(60, 1000);
  StreamFacts f = ScanTransportStream(ts);
  EXPECT_EQ(f.Frames, 60u);
  EXPECT_DOUBLE_EQ(f.Duration, 2.4);
  EXPECT_EQ(f.Bytes, ts.size());
  // The lower bound is the picture data of 25 frames, which packet headers enlarge. The upper
  // bound is the share of 26 frames, so one picture too many in that second would be noticed.
  EXPECT_GT(f.PeakSecondBytes, 25u * 1000);
  EXPECT_LT(f.PeakSecondBytes, ts.size() * 26 / 60);
  EXPECT_EQ(ScanTransportStream("").Frames, 0u);
  // In a packet of 0x47 bytes the adaptation field control is (0x47 >> 4) & 3 = 0, so valid sync
  // bytes alone must not count as pictures.
  EXPECT_EQ(ScanTransportStream(std::string(188 * 4, '\x47')).Frames, 0u);
}

}  // namespace
}  // namespace camcore::gen
