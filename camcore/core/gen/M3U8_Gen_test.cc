/*
 * Checks the directory listing, number parsing and playlist building against small trees of files
 * made for each test. Log output goes to a capturing sink, so the tests check both the returned
 * values and exactly how many names were reported. Variants are built with a caller-supplied
 * random function, which makes their program ids predictable.
 */
#include "camcore/core/gen/M3U8_Gen.h"

#include <gtest/gtest.h>

#include "camcore/core/gen/gen_testing.h"

namespace camcore::gen {
namespace {

using test::CaptureSink;
using test::TempTree;

// Both texts have to match the messages logged by the listing code word for word, as records are
// counted and compared by them.
constexpr std::string_view kNoNumber = "Can't convert sequence number:";
constexpr std::string_view kUnreadable = "It is impossible to read the path or it does not exist:";

// Members are initialized in the order they are declared, so clock_ and sink_ have to stay above
// log_, which is built from both.
class GenTest : public testing::Test {
 protected:
  GenTest()
      : clock_(test::FixedStart()),
        sink_(std::make_shared<CaptureSink>()),
        log_(std::make_shared<support::log::Logger>(
            std::vector<std::shared_ptr<support::log::Sink>>{sink_}, clock_)) {}

  TempTree tree_;
  support::ManualClock clock_;
  std::shared_ptr<CaptureSink> sink_;
  support::log::LoggerPtr log_;
};

// Each case creates Files, lists those with the extension Format, and expects Want in exactly that
// order. Errors is the number of names that have the right extension but can't be parsed. Names
// with another extension are dropped before parsing and so count nothing, as the case of other
// names with its 0 shows. In the last case seven of eight names fail: three have the wrong number
// of parts, and four have a number that is a letter, negative, empty or too large for 64 bits.
TEST_F(GenTest, ListingOrdersByNumber) {
  struct Case {
    std::string What;
    std::vector<std::string> Files;
    std::string Format;
    std::vector<std::string> Want;
    int Errors;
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
  // A fresh directory and sink per case keep files and error counts from carrying over to the next
  // one.
  for (const auto& c : cases) {
    TempTree dir;
    for (const auto& f : c.Files) dir.File(f);
    auto sink = std::make_shared<CaptureSink>();
    auto log = std::make_shared<support::log::Logger>(
        std::vector<std::shared_ptr<support::log::Sink>>{sink}, clock_);
    EXPECT_EQ(StringDirEntryList(dir.root().string(), c.Format, log), c.Want) << c.What;
    EXPECT_EQ(sink->Count(kNoNumber), c.Errors) << c.What;
    // The total is compared as well, so a record with any other message fails the case.
    EXPECT_EQ(sink->Records().size(), static_cast<size_t>(c.Errors)) << c.What;
  }
}

// A missing directory must give an empty list and a single error record, not an exception, and the
// record's fields must carry the system's reason.
TEST_F(GenTest, ListingOfMissingDirectoryIsEmptyAndReported) {
  EXPECT_TRUE(StringDirEntryList((tree_.root() / "nope").string(), "ts", log_).empty());
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Level, "ERROR");
  EXPECT_EQ(records[0].Message, kUnreadable);
  EXPECT_NE(records[0].Fields.find("No such file or directory"), std::string::npos)
      << records[0].Fields;
}

TEST_F(GenTest, GetNumber) {
  struct Case {
    std::string_view Item;
    int64_t Want;
    bool Reported;
  };
  // Leading zeros don't change the value, and 123456789012 needs more than 32 bits. The last three
  // items, with letters, with three parts and empty, give 0 and one record each.
  const Case cases[] = {
      {"14-05-00_01-04-2025_videoFragment_7.ts", 7, false},
      {"14-05-00_01-04-2025_videoFragment_007.ts", 7, false},
      {"14-05-00_01-04-2025_videoFragment_123456789012.ts", 123456789012, false},
      {"14-05-00_01-04-2025_videoFragment_abc.ts", 0, true},
      {"14-05-00_videoFragment_7.ts", 0, true},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    // The sink is shared by all items here, so only the growth of the count belongs to the current
    // one.
    int before = sink_->Count(kNoNumber);
    EXPECT_EQ(getNumber(c.Item, log_), c.Want) << c.Item;
    EXPECT_EQ(sink_->Count(kNoNumber) - before, c.Reported ? 1 : 0) << c.Item;
  }
}

// Seven labels cover the steps of the default bandwidth and the parsing of "W-H". Only the first
// two are valid; the others lack a dash, a height or a width, have a second dash, or exceed 32
// bits.
TEST_F(GenTest, BandwidthAndResolutionPerVariant) {
  std::vector<std::string> resolutions = {"1280-720", "1920-1080", "resolution",   "640-",
                                          "-480",     "1-2-3",     "99999999999-1"};
  uint32_t next = 0;
  // The counter gives 0, 1, 2 and so on, so ProgramId equals k only if the function is called once
  // per variant, in list order.
  auto master = BuildMasterPlaylist("cam", resolutions, [&] { return next++; });
  const uint64_t bandwidths[] = {750000, 550000, 350000, 150000, 150000, 150000, 150000};
  ASSERT_EQ(master.Variants.size(), resolutions.size());
  for (size_t k = 0; k < resolutions.size(); ++k) {
    const auto& v = master.Variants[k];
    EXPECT_EQ(v.Bandwidth, bandwidths[k]) << k;
    EXPECT_EQ(v.ProgramId, k) << k;
    EXPECT_EQ(v.Resolution.has_value(), k < 2) << resolutions[k];
    EXPECT_EQ(v.Name, "cam-camera " + resolutions[k]);
  }
  EXPECT_EQ(master.Variants[1].Resolution->Width, 1920u);
  EXPECT_EQ(master.Variants[1].Resolution->Height, 1080u);
}

// The same camera name is treated in two ways: percent-escaped in the URI, where "?" becomes %3F
// and a blank %20, and kept readable in the NAME attribute apart from characters a quoted string
// can't hold.
TEST_F(GenTest, UriLinesEscapeNamesAndNameStaysQuotable) {
  auto master =
      BuildMasterPlaylist("realmonitor?channel=1&subtype=0", {"low res"}, [] { return 1u; });
  EXPECT_EQ(master.Variants[0].Uri,
            "./low%20res/Mediarealmonitor%3Fchannel%3D1%26subtype%3D0.m3u8");
  // Two quotes and the line break each become one underscore, which gives "say_hi__". Encode must
  // then accept the playlist.
  auto odd = BuildMasterPlaylist("say\"hi\"\n", {"r"}, [] { return 1u; });
  EXPECT_EQ(odd.Variants[0].Name, "say_hi__-camera r");
  EXPECT_TRUE(hls::Encode(odd));

  auto media = BuildMediaPlaylist({"a b_c_videoFragment_1.ts"}, 60, log_);
  EXPECT_EQ(media.Segments[0].Uri, "./a%20b_c_videoFragment_1.ts");
}

}  // namespace
}  // namespace camcore::gen
