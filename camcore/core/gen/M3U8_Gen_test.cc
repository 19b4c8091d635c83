#include "camcore/core/gen/M3U8_Gen.h"

#include "media/mpegts/writer.h"

#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "camcore/core/gen/gen_test_util.h"

namespace gen {
namespace {

namespace fs = std::filesystem;
using testing::CaptureSink;
using testing::ExpectGolden;
using testing::ReadFile;
using testing::TempTree;

constexpr std::string_view kNoNumber = "Can't convert sequence number:";
constexpr std::string_view kUnreadable = "It is impossible to read the path or it does not exist:";

class GenTest : public ::testing::Test {
 protected:
  GenTest()
      : clock_(testing::FixedStart()),
        sink_(std::make_shared<CaptureSink>()),
        log_(std::make_shared<support::log::Logger>(
            std::vector<std::shared_ptr<support::log::Sink>>{sink_}, clock_)) {}

  Options FixedOptions(uint64_t passes = 0) {
    Options o;
    o.clock = &clock_;
    o.random = [] { return 4242u; };
    o.passes = passes;
    return o;
  }
  std::string Data() const { return (tree_.root() / "data").string(); }

  TempTree tree_;
  support::ManualClock clock_;
  std::shared_ptr<CaptureSink> sink_;
  support::log::LoggerPtr log_;
};

TEST_F(GenTest, ListingOrdersByNumber) {
  struct Case {
    std::string what;
    std::vector<std::string> files;
    std::string format;
    std::vector<std::string> want;
    int errors;
  };
  const Case cases[] = {
      {"numbers out of name order",
       {"10-00-00_01-04-2025_videoFragment_10.ts", "10-00-00_01-04-2025_videoFragment_9.ts",
        "10-00-00_01-04-2025_videoFragment_100.ts"},
       "ts",
       {"10-00-00_01-04-2025_videoFragment_9.ts", "10-00-00_01-04-2025_videoFragment_10.ts",
        "10-00-00_01-04-2025_videoFragment_100.ts"},
       0},
      {"segments and streams do not mix, ts",
       {"14-05-00_01-04-2025_videoFragment_5.tavex", "14-05-00_01-04-2025_videoFragment_5.ts",
        "14-04-00_01-04-2025_videoFragment_4.tavex", "14-04-00_01-04-2025_videoFragment_4.ts",
        "14-06-00_01-04-2025_videoFragment_6.tavex"},
       "ts",
       {"14-04-00_01-04-2025_videoFragment_4.ts", "14-05-00_01-04-2025_videoFragment_5.ts"},
       0},
      {"segments and streams do not mix, tavex",
       {"14-05-00_01-04-2025_videoFragment_5.tavex", "14-05-00_01-04-2025_videoFragment_5.ts",
        "14-06-00_01-04-2025_videoFragment_6.tavex"},
       "tavex",
       {"14-05-00_01-04-2025_videoFragment_5.tavex", "14-06-00_01-04-2025_videoFragment_6.tavex"},
       0},
      {"same number from two runs: both, the older first",
       {"23-59-00_31-12-2024_videoFragment_3.ts", "00-01-00_01-01-2025_videoFragment_3.ts",
        "00-02-00_01-01-2025_videoFragment_4.ts"},
       "ts",
       {"23-59-00_31-12-2024_videoFragment_3.ts", "00-01-00_01-01-2025_videoFragment_3.ts",
        "00-02-00_01-01-2025_videoFragment_4.ts"},
       0},
      {"leading zeros keep the name on disk",
       {"10-00-00_01-04-2025_videoFragment_007.ts", "10-00-00_01-04-2025_videoFragment_6.ts"},
       "ts",
       {"10-00-00_01-04-2025_videoFragment_6.ts", "10-00-00_01-04-2025_videoFragment_007.ts"},
       0},
      {"other names are not listed",
       {"Mediacam.m3u8", ".Mediacam.m3u8.tmp", "10-00-00_01-04-2025_videoFragment_5.ts.tmp",
        "reader-cam_10-00-00_01-04-2025.log", "a.tsx", "10-00-00_01-04-2025_videoFragment_1.ts"},
       "ts",
       {"10-00-00_01-04-2025_videoFragment_1.ts"},
       0},
      {"names without the four-part shape or number are passed over",
       {"a_b_5.ts", "a_b_c_d_5.ts", "a_b_videoFragment_x.ts", "a_b_videoFragment_-1.ts",
        "a_b_videoFragment_.ts", "a_b_videoFragment_99999999999999999999.ts", "x.ts",
        "10-00-00_01-04-2025_videoFragment_2.ts"},
       "ts",
       {"10-00-00_01-04-2025_videoFragment_2.ts"},
       7},
  };
  for (const auto& c : cases) {
    TempTree dir;
    for (const auto& f : c.files) dir.File(f);
    auto sink = std::make_shared<CaptureSink>();
    auto log = std::make_shared<support::log::Logger>(
        std::vector<std::shared_ptr<support::log::Sink>>{sink}, clock_);
    EXPECT_EQ(StringDirEntryList(dir.root().string(), c.format, log), c.want) << c.what;
    EXPECT_EQ(sink->Count(kNoNumber), c.errors) << c.what;
    EXPECT_EQ(sink->Records().size(), static_cast<size_t>(c.errors)) << c.what;
  }
}

TEST_F(GenTest, ListingOfMissingDirectoryIsEmptyAndReported) {
  EXPECT_TRUE(StringDirEntryList((tree_.root() / "nope").string(), "ts", log_).empty());
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].message, kUnreadable);
  EXPECT_NE(records[0].fields.find("No such file or directory"), std::string::npos)
      << records[0].fields;
}

TEST_F(GenTest, GetNumber) {
  struct Case {
    std::string_view item;
    int64_t want;
    bool reported;
  };
  const Case cases[] = {
      {"14-05-00_01-04-2025_videoFragment_7.ts", 7, false},
      {"14-05-00_01-04-2025_videoFragment_007.ts", 7, false},
      {"14-05-00_01-04-2025_videoFragment_123456789012.ts", 123456789012, false},
      {"14-05-00_01-04-2025_videoFragment_abc.ts", 0, true},
      {"14-05-00_videoFragment_7.ts", 0, true},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    int before = sink_->Count(kNoNumber);
    EXPECT_EQ(getNumber(c.item, log_), c.want) << c.item;
    EXPECT_EQ(sink_->Count(kNoNumber) - before, c.reported ? 1 : 0) << c.item;
  }
}

TEST_F(GenTest, BandwidthAndResolutionPerVariant) {
  std::vector<std::string> resolutions = {"1280-720", "1920-1080", "resolution",   "640-",
                                          "-480",     "1-2-3",     "99999999999-1"};
  uint32_t next = 0;
  auto master = BuildMasterPlaylist("cam", resolutions, [&] { return next++; });
  const uint64_t bandwidths[] = {750000, 550000, 350000, 150000, 150000, 150000, 150000};
  ASSERT_EQ(master.variants.size(), resolutions.size());
  for (size_t k = 0; k < resolutions.size(); ++k) {
    const auto& v = master.variants[k];
    EXPECT_EQ(v.bandwidth, bandwidths[k]) << k;
    EXPECT_EQ(v.program_id, k) << k;
    EXPECT_EQ(v.resolution.has_value(), k < 2) << resolutions[k];
    EXPECT_EQ(v.name, "cam-camera " + resolutions[k]);
  }
  EXPECT_EQ(master.variants[1].resolution->width, 1920u);
  EXPECT_EQ(master.variants[1].resolution->height, 1080u);
}

TEST_F(GenTest, UriLinesEscapeNamesAndNameStaysQuotable) {
  auto master =
      BuildMasterPlaylist("realmonitor?channel=1&subtype=0", {"low res"}, [] { return 1u; });
  EXPECT_EQ(master.variants[0].uri,
            "./low%20res/Mediarealmonitor%3Fchannel%3D1%26subtype%3D0.m3u8");
  auto odd = BuildMasterPlaylist("say\"hi\"\n", {"r"}, [] { return 1u; });
  EXPECT_EQ(odd.variants[0].name, "say_hi__-camera r");
  EXPECT_TRUE(hls::Encode(odd));

  auto media = BuildMediaPlaylist({"a b_c_videoFragment_1.ts"}, 60, log_);
  EXPECT_EQ(media.segments[0].uri, "./a%20b_c_videoFragment_1.ts");
}

// The tree of one camera with two resolutions, the second without streams yet.
TEST_F(GenTest, GeneratorWritesGoldenPlaylists) {
  tree_.File("data/cam/1280-720/14-04-00_01-04-2025_videoFragment_4.ts");
  tree_.File("data/cam/1280-720/14-05-00_01-04-2025_videoFragment_5.ts");
  tree_.File("data/cam/1280-720/14-07-00_01-04-2025_videoFragment_7.ts");
  tree_.File("data/cam/1280-720/14-08-00_01-04-2025_videoFragment_8.tavex");
  tree_.File("data/cam/1280-720/14-08-00_01-04-2025_videoFragment_10.ts");
  tree_.Dir("data/cam/resolution");
  tree_.File("data/cam/reader-cam_14-00-00_01-04-2025.log");

  MediaPlaylistGenerator({}, Data(), "cam", 60.0, {"1280-720", "resolution"}, log_,
                         FixedOptions(1));

  ExpectGolden("Mediacam.m3u8", ReadFile(tree_.root() / "data/cam/1280-720/Mediacam.m3u8"));
  ExpectGolden("Mastercam.m3u8", ReadFile(tree_.root() / "data/cam/Mastercam.m3u8"));
  EXPECT_FALSE(fs::exists(tree_.root() / "data/cam/resolution/Mediacam.m3u8"));
  EXPECT_EQ(sink_->Count("No files found for playlist"), 1);
  EXPECT_EQ(sink_->Records().size(), 1u);
  // 3 s before the first pass, 3 s in it, 10 s for the empty directory.
  EXPECT_GE(clock_.Slept(), std::chrono::seconds(16));
}

// A transport stream of frames pictures, 40 ms apart.
std::string TransportStream(int frames) {
  struct Sink : mpegts::Sink {
    std::string bytes;
    support::Status Write(std::span<const uint8_t> d) override {
      bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
      return {};
    }
  } sink;
  mpegts::Writer w(sink, {{0x100, mpegts::CodecKind::kH264, {}}});
  const std::vector<uint8_t> idr = {0x65, 0x88, 0x84};
  for (int i = 0; i < frames; ++i) {
    std::vector<std::span<const uint8_t>> au{idr};
    EXPECT_TRUE(w.WriteH264(0, i * 3600, i * 3600, au));
  }
  return sink.bytes;
}

TEST_F(GenTest, EntriesTakeTheRealDurationOfTheirStreams) {
  tree_.File("data/cam/r/14-04-00_01-04-2025_videoFragment_4.ts", TransportStream(1500));
  tree_.File("data/cam/r/14-05-00_01-04-2025_videoFragment_5.ts", TransportStream(2));  // cut short
  tree_.File("data/cam/r/14-06-00_01-04-2025_videoFragment_6.ts", TransportStream(1));  // one picture
  tree_.File("data/cam/r/14-07-00_01-04-2025_videoFragment_7.ts");  // nothing to measure
  MediaPlaylistGenerator({}, Data(), "cam", 60.0, {"r"}, log_, FixedOptions(1));
  std::string text = ReadFile(tree_.root() / "data/cam/r/Mediacam.m3u8");
  EXPECT_NE(text.find("#EXTINF:60.000,\n./14-04-00_01-04-2025_videoFragment_4.ts"), std::string::npos)
      << text;
  EXPECT_NE(text.find("#EXTINF:0.080,\n./14-05-00_01-04-2025_videoFragment_5.ts"), std::string::npos)
      << text;
  EXPECT_NE(text.find("#EXTINF:0.040,\n./14-06-00_01-04-2025_videoFragment_6.ts"), std::string::npos)
      << text;
  EXPECT_NE(text.find("#EXTINF:60.000,\n./14-07-00_01-04-2025_videoFragment_7.ts"), std::string::npos)
      << text;
}

TEST_F(GenTest, EmptyDirectoryLeavesPlaylistUntouched) {
  tree_.File("data/cam/720/Mediacam.m3u8", "old");
  MediaPlaylistGenerator({}, Data(), "cam", 60.0, {"720"}, log_, FixedOptions(2));
  EXPECT_EQ(ReadFile(tree_.root() / "data/cam/720/Mediacam.m3u8"), "old");
  EXPECT_EQ(sink_->Count("No files found for playlist"), 2);
  EXPECT_FALSE(fs::exists(tree_.root() / "data/cam/Mastercam.m3u8"));
}

TEST_F(GenTest, ResolutionDirectoryMadeLaterIsTakenUp) {
  tree_.File("data/cam/1920-1080/10-00-00_01-04-2025_videoFragment_0.ts");
  tree_.File("data/cam/720/10-00-00_01-04-2025_videoFragment_3.ts");
  MediaPlaylistGenerator({}, Data(), "cam", 60.0, {"720"}, log_, FixedOptions(1));
  EXPECT_TRUE(fs::exists(tree_.root() / "data/cam/1920-1080/Mediacam.m3u8"));
  std::string master = ReadFile(tree_.root() / "data/cam/Mastercam.m3u8");
  EXPECT_NE(master.find("BANDWIDTH=750000,CODECS=\"avc1.42E01E\",RESOLUTION=1920x1080"),
            std::string::npos)
      << master;
  EXPECT_NE(master.find("BANDWIDTH=550000,CODECS=\"avc1.42E01E\",NAME=\"cam-camera 720\""),
            std::string::npos)
      << master;
}

TEST_F(GenTest, FailedWritesAreReportedAndMasterStillWritten) {
  struct Case {
    std::string what;
    std::string blocker;  // a directory where the file would go
    int creates;
    int writes;
  };
  const Case cases[] = {
      {"temporary file can't be made", ".Mediacam.m3u8.tmp", 1, 1},
      {"rename onto a directory fails", "Mediacam.m3u8", 0, 1},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.File("data/cam/720/10-00-00_01-04-2025_videoFragment_3.ts");
    tree.Dir("data/cam/720/" + c.blocker);
    auto sink = std::make_shared<CaptureSink>();
    auto log = std::make_shared<support::log::Logger>(
        std::vector<std::shared_ptr<support::log::Sink>>{sink}, clock_);
    MediaPlaylistGenerator({}, (tree.root() / "data").string(), "cam", 60.0, {"720"}, log,
                           FixedOptions(1));
    EXPECT_EQ(sink->Count("Error when creating a Media Playlist:"), c.creates) << c.what;
    EXPECT_EQ(sink->Count("Error when writing to a Media Playlist:"), c.writes) << c.what;
    EXPECT_TRUE(fs::exists(tree.root() / "data/cam/Mastercam.m3u8")) << c.what;
    EXPECT_TRUE(fs::is_directory(tree.root() / "data/cam/720" / c.blocker)) << c.what;
    EXPECT_EQ(fs::exists(tree.root() / "data/cam/720/.Mediacam.m3u8.tmp"), c.creates == 1)
        << c.what << ": temporary file left behind";
  }
}

TEST_F(GenTest, MasterWritesDifferOnlyInProgramIds) {
  tree_.Dir("data/cam/1280-720");
  tree_.Dir("data/cam/1920-1080");
  uint32_t next = 1;
  Options o = FixedOptions();
  o.random = [&] { return next++; };
  masterPlaylistGenerator(Data(), "cam", {"1280-720", "1920-1080"}, log_, o);
  std::string first = ReadFile(tree_.root() / "data/cam/Mastercam.m3u8");
  masterPlaylistGenerator(Data(), "cam", {"1280-720", "1920-1080"}, log_, o);
  std::string second = ReadFile(tree_.root() / "data/cam/Mastercam.m3u8");
  EXPECT_NE(first, second);
  std::regex id("PROGRAM-ID=[0-9]+");
  EXPECT_EQ(std::regex_replace(first, id, "PROGRAM-ID=N"),
            std::regex_replace(second, id, "PROGRAM-ID=N"));
  EXPECT_NE(second.find("PROGRAM-ID=3,"), std::string::npos) << second;
  EXPECT_EQ(clock_.Slept(), std::chrono::seconds(2));
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(GenTest, MasterFailures) {
  // Unlistable data directory: nothing written.
  masterPlaylistGenerator((tree_.root() / "nope").string(), "cam", {"720"}, log_, FixedOptions());
  EXPECT_EQ(sink_->Count(std::string(kUnreadable)), 1);
  // Listable, but the camera directory is missing: both reports.
  tree_.Dir("data/other");
  masterPlaylistGenerator(Data(), "cam", {"720"}, log_, FixedOptions());
  EXPECT_EQ(sink_->Count("Error when creating the Master Playlist:"), 1);
  EXPECT_EQ(sink_->Count("Error when writing to a Master Playlist:"), 1);
  EXPECT_EQ(sink_->Records().size(), 3u);
  EXPECT_FALSE(fs::exists(tree_.root() / "data/cam"));
}

// A reader polling the playlists during many rewrites sees only whole playlists.
TEST_F(GenTest, ReadersNeverSeeAPartialPlaylist) {
  for (int n = 0; n < 200; ++n) {
    tree_.File("data/cam/720/10-00-00_01-04-2025_videoFragment_" + std::to_string(n) + ".ts");
  }
  MediaPlaylistGenerator({}, Data(), "cam", 60.0, {"720"}, log_, FixedOptions(1));
  const fs::path media = tree_.root() / "data/cam/720/Mediacam.m3u8";
  const fs::path master = tree_.root() / "data/cam/Mastercam.m3u8";
  const std::string wantMedia = ReadFile(media);
  const std::string wantMaster = ReadFile(master);
  ASSERT_GT(wantMedia.size(), 4000u);

  std::atomic<bool> done = false;
  int reads = 0, bad = 0;
  std::thread poller([&] {
    for (int i = 0; i < 1000000 && !done; ++i) {
      std::string m = ReadFile(media), p = ReadFile(master);
      bad += m != wantMedia;
      bad += p != wantMaster;
      ++reads;
    }
  });
  MediaPlaylistGenerator({}, Data(), "cam", 60.0, {"720"}, log_, FixedOptions(300));
  done = true;
  poller.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  for (const auto& dir : {tree_.root() / "data/cam", tree_.root() / "data/cam/720"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_NE(e.path().extension(), ".tmp") << "left behind: " << e.path();
    }
  }
}

TEST_F(GenTest, StopTokenEndsTheTask) {
  tree_.File("data/cam/720/10-00-00_01-04-2025_videoFragment_0.ts");
  std::stop_source before;
  before.request_stop();
  MediaPlaylistGenerator(before.get_token(), Data(), "cam", 60.0, {"720"}, log_, FixedOptions());
  EXPECT_FALSE(fs::exists(tree_.root() / "data/cam/720/Mediacam.m3u8"));

  // An unbounded run, stopped by the first master playlist write; that write is finished.
  std::stop_source during;
  Options o = FixedOptions();
  o.random = [&] {
    during.request_stop();
    return 1u;
  };
  MediaPlaylistGenerator(during.get_token(), Data(), "cam", 60.0, {"720"}, log_, o);
  EXPECT_TRUE(fs::exists(tree_.root() / "data/cam/720/Mediacam.m3u8"));
  EXPECT_NE(ReadFile(tree_.root() / "data/cam/Mastercam.m3u8").find("PROGRAM-ID=1,"),
            std::string::npos);

  // As the reader starts it: a jthread, which stops and joins it when it goes.
  std::jthread task(MediaPlaylistGenerator, Data(), "cam", 60.0, std::vector<std::string>{"720"},
                    log_, FixedOptions());
}

}  // namespace
}  // namespace gen
