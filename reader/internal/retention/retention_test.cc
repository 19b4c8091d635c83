#include "reader/internal/retention/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "camcore/proto/common/timestamp.h"
#include "support/log/capture_testing.h"

namespace reader::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr size_t kFileBytes = 4096;

class RetentionTest : public testing::Test {
 protected:
  // Retention reads file names as local time, so the zone is pinned to get the same results on any
  // host. The process id keeps parallel runs in separate trees.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    data_ = fs::temp_directory_path() / ("orv_retention_" + std::to_string(getpid()));
    fs::remove_all(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  // Minute n of a camera, recorded n minutes after start; ts: with its stream (a transport
  // stream, or what stream names); segment: its segment file still there.
  std::string Add(const std::string& camera, int n, bool ts = true, int offsetSeconds = 0,
                  bool segment = true, const std::string& stream = ".ts") {
    fs::path dir = data_ / camera / "1920-1080";
    fs::create_directories(dir);
    auto t = start_ + minutes{n} + seconds{offsetSeconds};
    std::string stem = camcore::common::TimestampText(t) + "_videoFragment_" + std::to_string(n);
    for (const std::string& ext : {std::string(".tavex"), stream}) {
      if (ext == stream && !ts) continue;
      if (ext == ".tavex" && !segment) continue;
      fs::path p = dir / (stem + ext);
      std::ofstream(p) << std::string(kFileBytes, 'x');
      auto mtime = fs::file_time_type::clock::now() -
                   (system_clock::now() - (t + minutes{1}));  // written as its minute ended
      fs::last_write_time(p, mtime);
    }
    return stem;
  }
  std::set<std::string> Stems(const std::string& camera) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data_ / camera / "1920-1080")) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  static uint64_t OnDisk(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }
  Retention Make(Settings s, Space space, Claims* claims = nullptr, RemovingStreams removing = {},
                 KnownMinutes known = {}) {
    return Retention(
        data_.string(), s, [space](const std::string&) -> support::Result<Space> { return space; },
        clock_, log_, claims, std::move(removing), std::move(known));
  }

  fs::path data_;
  // 10:00 on 1 April 2025; the clock starts 48 hours later, at 10:00 on 3 April.
  support::Clock::TimePoint start_ = sys_days{year{2025} / 4 / 1} + hours{10};
  support::ManualClock clock_{start_ + hours{48}};
  // Must be declared before log_, whose initializer uses it.
  std::shared_ptr<support::log::test::CaptureSink> sink_ =
      std::make_shared<support::log::test::CaptureSink>();
  support::log::LoggerPtr log_ = support::log::test::CaptureLogger(sink_);
};

TEST(RetentionFloor, FivePercentAndNeverLessThanOneGiB) {
  struct Case {
    uint64_t Total;
    double Percent;
    uint64_t MinBytes;
    uint64_t Floor;
  } cases[] = {
      {100 * kGiB, 5, kGiB, 5 * kGiB},  // a share of a large disk
      {10 * kGiB, 5, kGiB, kGiB},       // never under 1 GiB
      {100 * kGiB, 0, 0, 0},            // no floor
      {uint64_t{1} << 40, 2.5, kGiB, (uint64_t{1} << 40) / 40},
  };
  for (const auto& c : cases) {
    Settings s;
    s.MinFreePercent = c.Percent;
    s.MinFreeBytes = c.MinBytes;
    EXPECT_EQ(Floor(s, {c.Total, 0}), c.Floor) << c.Total << " " << c.Percent;
  }
}

TEST_F(RetentionTest, AgeLimitDeletesOldMinutesOfStoppedCamerasTooButNotOneBeingWritten) {
  // cam1 recorded for a day and a half; cam2 stopped two days ago after three minutes, the
  // segment files of two of them already gone (only the stream kept).
  Add("cam2", 0, true, 0, /*segment=*/false);
  Add("cam2", 1, true, 0, /*segment=*/false);
  Add("cam2", 2);
  std::string kept1 = Add("cam1", 2000);  // 24 h + 33 min after the start: under a day old
  std::string old1 = Add("cam1", 100);
  for (const auto& stem : {kept1, old1})
    std::ofstream(data_ / "cam1/1920-1080" / (stem + ".frames"));
  // cam3's segment is old by its name but being written now (a clock stepped back).
  std::string writing = Add("cam3", 5, /*ts=*/false);
  fs::last_write_time(data_ / "cam3/1920-1080" / (writing + ".tavex"),
                      fs::file_time_type::clock::now());
  Settings s;
  s.KeepDays = 1;
  s.MinFreeBytes = 0;
  s.MinFreePercent = 0;
  PassResult r = Make(s, {100 * kGiB, 50 * kGiB}).Pass();
  // A stream's frame index goes with it.
  EXPECT_EQ(Stems("cam1"),
            (std::set<std::string>{kept1 + ".tavex", kept1 + ".ts", kept1 + ".frames"}));
  EXPECT_EQ(Stems("cam2"), (std::set<std::string>{}));
  EXPECT_EQ(Stems("cam3"), (std::set<std::string>{writing + ".tavex"}));
  EXPECT_EQ(r.Minutes, 4u);
  EXPECT_EQ(r.ByAge, 4u);
  EXPECT_EQ(r.Files, 6u);
  EXPECT_EQ(sink_->Count("retention pass:"), 1u) << sink_->Text();
  EXPECT_NE(sink_->Text().find("\"files\": \"6\", \"bytes\": \"" + std::to_string(r.Bytes) + "\""),
            std::string::npos)
      << sink_->Text();
}

// Once the minutes of the first listing are gone, the next come from the archive's kept list,
// with the segment-only minutes that listing found past them; the directory is listed again only
// when the floor cannot be held with what is known.
TEST_F(RetentionTest, AfterTheFirstListingTheArchiveGivesTheOrder) {
  std::deque<std::string> kept;  // the archive's list
  for (int n = 0; n <= 1440; ++n) kept.push_back(Add("cam", n, true, 0, false) + ".ts");
  const std::string segmentOnly = Add("cam", 1500, /*ts=*/false);
  const std::string unlisted = Add("cam", 1600, true, 0, false);  // not in the archive's list
  size_t asked = 0;
  clock_.Advance(hours{24});  // every minute is past the age limit
  Settings s;
  s.KeepDays = 1;
  s.MinFreeBytes = kGiB;
  s.MinFreePercent = 0;
  Space space{100 * kGiB, 50 * kGiB};
  Retention r(
      data_.string(), s, [&](const std::string&) -> support::Result<Space> { return space; },
      clock_, log_, nullptr,
      [&](const std::string&, const std::string&, const std::vector<std::string>& names) {
        for (const auto& n : names) std::erase(kept, n);
      },
      [&](const std::string&, const std::string&, size_t n) {
        ++asked;
        return std::optional(std::vector<std::string>(
            kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(std::min(n, kept.size()))));
      });
  EXPECT_EQ(r.Pass().Minutes, 1440u);  // the first listing holds 1440
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(r.Pass().Minutes, 2u);  // the last kept one and the segment-only minute
  EXPECT_GT(asked, 0u);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(Stems("cam"), (std::set<std::string>{unlisted + ".ts"}));
  // Short of the floor with nothing known left: listed again at the next pass.
  space.Free = 0;
  PassResult short1 = r.Pass();
  EXPECT_EQ(short1.Minutes, 0u);
  EXPECT_TRUE(short1.BelowFloor);
  EXPECT_EQ(r.Pass().Minutes, 1u);
  EXPECT_EQ(Stems("cam"), (std::set<std::string>{}));
}

TEST_F(RetentionTest, UnderTheFloorTheOldestMinutesOfAllCamerasGoUntilThereIsEnough) {
  // Two cameras interleaved in time: a0 b0 a1 b1 a2 b2 ...
  std::vector<std::string> a, b;
  for (int n = 0; n < 6; ++n) {
    a.push_back(Add("a", n));
    b.push_back(Add("b", n, true, 30));
  }
  // The two files of a minute have the same content, so one is measured and doubled.
  uint64_t minute = OnDisk(data_ / "a" / "1920-1080" / (a[0] + ".ts")) * 2;
  ASSERT_GT(minute, 0u);
  Settings s;
  s.MinFreePercent = 0;
  s.MinFreeBytes = 10 * minute;
  // Three minutes short of the floor.
  PassResult r = Make(s, {100 * kGiB, 7 * minute}).Pass();
  EXPECT_EQ(r.Minutes, 3u);
  EXPECT_EQ(r.Bytes, 3 * minute);
  EXPECT_FALSE(r.BelowFloor);
  EXPECT_FALSE(Stems("a").contains(a[0] + ".tavex"));
  EXPECT_FALSE(Stems("b").contains(b[0] + ".tavex"));
  EXPECT_FALSE(Stems("a").contains(a[1] + ".ts"));
  EXPECT_TRUE(Stems("b").contains(b[1] + ".tavex"));
  EXPECT_EQ(Stems("a").size() + Stems("b").size(), 24u - 6u);

  // Far under the floor: everything may go but the newest segments and the young minutes.
  clock_.Advance(-hours{48} + minutes{6} + seconds{45});  // a5 and b4 are younger than 2 periods
  // Now is 10:06:45 and the cut 10:04:45. By name a4 (10:04:00) and b4 (10:04:30) are past it, but
  // their segments were written at 10:05:00 and 10:05:30, so they stay; a5 ends the loop.
  r = Make(s, {100 * kGiB, 0}).Pass();
  // Five minutes go, b1 to b3 with a2 and a3, against a floor of ten.
  EXPECT_TRUE(r.BelowFloor);
  EXPECT_EQ(Stems("a"),
            (std::set<std::string>{a[4] + ".tavex", a[4] + ".ts", a[5] + ".tavex", a[5] + ".ts"}));
  EXPECT_EQ(Stems("b"),
            (std::set<std::string>{b[4] + ".tavex", b[4] + ".ts", b[5] + ".tavex", b[5] + ".ts"}));
  // The first pass ended exactly at the floor, which does not count as below it, so only the
  // second warns.
  EXPECT_EQ(sink_->Count("free space under the floor, nothing more may go:"), 1u);
}

TEST_F(RetentionTest, PlaylistsHearFirstAndAMinuteUnderConversionStays) {
  std::vector<std::string> a;
  for (int n = 0; n < 5; ++n) a.push_back(Add("a", n, /*ts=*/n != 1));
  Claims claims;
  std::string converting = (data_ / "a" / "1920-1080" / (a[2] + ".tavex")).string();
  ASSERT_TRUE(claims.TryClaim(converting));
  std::vector<std::string> told;
  bool presentWhenTold = true;
  Settings s;
  s.KeepDays = 1;
  auto retention = Make(s, {100 * kGiB, 50 * kGiB}, &claims,
                        [&](const std::string& camera, const std::string& res,
                            const std::vector<std::string>& names) {
                          EXPECT_EQ(camera, "a");
                          EXPECT_EQ(res, "1920-1080");
                          for (const auto& n : names) {
                            presentWhenTold =
                                presentWhenTold && fs::exists(data_ / camera / res / n);
                          }
                          told = names;
                        });
  PassResult r = retention.Pass();
  EXPECT_TRUE(presentWhenTold);
  EXPECT_EQ(told, (std::vector<std::string>{a[0] + ".ts", a[3] + ".ts", a[4] + ".ts"}));
  EXPECT_EQ(r.Minutes, 4u);  // a0, a1 (a segment alone), a3, a4
  EXPECT_EQ(Stems("a"), (std::set<std::string>{a[2] + ".tavex", a[2] + ".ts"}));
  // The claims of the pass are given back; the conversion's stays.
  EXPECT_FALSE(claims.TryClaim(converting));
  EXPECT_TRUE(claims.TryClaim((data_ / "a" / "1920-1080" / (a[0] + ".tavex")).string()));
}

// An H.265 camera's minutes are fMP4 media segments: they count, age out and are told to the
// playlists as transport streams are.
TEST_F(RetentionTest, Fmp4MinutesCountAndAgeOutLikeTransportStreams) {
  std::vector<std::string> h;
  for (int n = 0; n < 3; ++n) h.push_back(Add("h", n, true, 0, /*segment=*/n == 0, ".m4s"));
  std::string young = Add("h", 2000, true, 0, false, ".m4s");
  std::vector<std::string> told;
  Settings s;
  s.KeepDays = 1;
  PassResult r = Make(s, {100 * kGiB, 50 * kGiB}, nullptr,
                      [&](const std::string&, const std::string&,
                          const std::vector<std::string>& names) { told = names; })
                     .Pass();
  EXPECT_EQ(told, (std::vector<std::string>{h[0] + ".m4s", h[1] + ".m4s", h[2] + ".m4s"}));
  EXPECT_EQ(Stems("h"), (std::set<std::string>{young + ".m4s"}));
  EXPECT_EQ(r.Minutes, 3u);
  EXPECT_EQ(r.Files, 4u);
  EXPECT_EQ(r.Bytes, 4 * OnDisk(data_ / "h" / "1920-1080" / (young + ".m4s")));
}

// A small disk and a fast writer (30 cameras, with a burst at twice the rate): looked at every
// couple of seconds, free space never goes under the floor less 1 %; looked at once a minute, as
// a pass a minute did, it does. The disk is the tree itself: its capacity less the bytes of its
// files, as statvfs would tell.
TEST_F(RetentionTest, FloorHoldsAtAnyWriteRate) {
  struct Case {
    std::string What;
    seconds Check;
    bool Holds;
  };
  const Case cases[] = {
      {"a look every 2 s", seconds{2}, true},
      {"a look every minute", seconds{60}, false},
  };
  constexpr uint64_t kCapacity = 64 << 20;
  constexpr uint64_t kFloor = 8 << 20;
  constexpr int kCameras = 30;
  constexpr int kSteps = 240;  // seconds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(data_);
    support::ManualClock clock(time_point_cast<seconds>(system_clock::now()));
    auto used = [&] {
      uint64_t bytes = 0;
      for (const auto& e : fs::recursive_directory_iterator(data_)) {
        if (e.is_regular_file()) bytes += OnDisk(e.path());
      }
      return bytes;
    };
    SpaceSource disk = [&](const std::string&) -> support::Result<Space> {
      uint64_t u = used();
      return Space{kCapacity, u < kCapacity ? kCapacity - u : 0};
    };
    Settings s;
    s.MinFreePercent = 0;
    s.MinFreeBytes = kFloor;
    s.Period = seconds{5};  // minutes younger than 10 s stay, whatever the floor
    s.CheckInterval = c.Check;
    Retention retention(data_.string(), s, disk, clock, log_);
    uint64_t lowest = kCapacity;
    for (int step = 0; step < kSteps; ++step) {
      // Each camera's second of stream: 40 KiB, 80 KiB in the burst.
      const size_t bytes = (step >= 120 && step < 150 ? 80 : 40) << 10;
      const std::string stem =
          camcore::common::TimestampText(clock.Now()) + "_videoFragment_" + std::to_string(step);
      for (int cam = 0; cam < kCameras; ++cam) {
        fs::path dir = data_ / ("cam" + std::to_string(cam)) / "1920-1080";
        fs::create_directories(dir);
        std::ofstream(dir / (stem + ".ts")) << std::string(bytes, 'x');
      }
      lowest = std::min(lowest, disk(data_.string())->Free);
      if (step % c.Check.count() == 0) retention.Check(seconds{60});
      clock.Advance(seconds{1});
    }
    if (c.Holds) {
      EXPECT_GE(lowest, kFloor - kFloor / 100);
    } else {
      EXPECT_LT(lowest, kFloor - kFloor / 100);
    }
  }
}

TEST_F(RetentionTest, NothingToDoLeavesTheTreeAndTheLogAlone) {
  for (int n = 0; n < 3; ++n) Add("a", n);
  // By default there is no age limit, and 50 GiB free exceeds the 5 GiB floor, so the pass returns
  // before it reads the tree.
  PassResult r = Make(Settings{}, {100 * kGiB, 50 * kGiB}).Pass();
  EXPECT_EQ(r.Files, 0u);
  EXPECT_EQ(Stems("a").size(), 6u);
  EXPECT_EQ(sink_->Text(), "");
}

}  // namespace
}  // namespace reader::retention
