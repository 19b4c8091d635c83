/*
 * Checks the naming state, the directory helpers and the file numbering against real temporary
 * directories and a fixed clock. Each directory test makes its own TempDir, and the table-driven
 * ones make one per case, so leftovers of one case cannot change the result of another. The
 * symbolic link test also runs CreateSegmentFile, because a segment file's path passes through the
 * directories that MakeResolutionDir makes.
 */
#include "writer/pkg/storage/file_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "writer/pkg/storage/file.h"
#include "writer/pkg/storage/segment_file.h"
#include "writer/pkg/storage/storage_testing.h"

namespace writer::storage {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

// Sets the process time zone to UTC as well, so that text made from local time reads
// 14-05-00_01-04-2025 on a machine in any zone.
support::ManualClock fixedClock() {
  setenv("TZ", "UTC0", 1);
  tzset();
  return support::ManualClock(std::chrono::sys_days{std::chrono::year{2025} / 4 / 1} +
                              std::chrono::hours{14} + std::chrono::minutes{5});
}

TEST(CreateFileNameTest, RecordFromFirstResolutionAndFirstFileNumbers) {
  support::ManualClock clock = fixedClock();
  auto name = CreateFileName("home/storage/data", {"1920-1080", "640-480"}, "cam1", 60, -1, clock);
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(name->Path, "home/storage/data/cam1/1920-1080");
  EXPECT_EQ(name->TimeNow, "14-05-00_01-04-2025");
  EXPECT_EQ(name->Name, "videoFragment");
  EXPECT_EQ(name->Number, -1);
  EXPECT_EQ(name->Duration, 60.0);
  EXPECT_EQ(name->CameraName, "");

  // Base numbers of a first session, of an error restart after file 7, of a fallback from a
  // session whose base was 3: the first file is base + 1.
  struct Case {
    int64_t Base;
    const char* first;
  } cases[] = {{-1, "0"}, {8, "9"}, {4, "5"}};
  for (const Case& c : cases) {
    auto session = CreateFileName("data", {"resolution"}, "cam1", 60, c.Base, clock);
    ASSERT_TRUE(session.has_value());
    // SetNumNTime raises the number before it builds the path, which is why a base of -1 names
    // file 0.
    EXPECT_EQ(session->SetNumNTime(kSegmentExtension, clock),
              std::string("data/cam1/resolution/14-05-00_01-04-2025_videoFragment_") + c.first +
                  ".tavex");
  }

  // An address ending in a slash gives an empty camera name.
  auto no_camera = CreateFileName("data", {"resolution"}, "", 60, -1, clock);
  ASSERT_TRUE(no_camera.has_value());
  // The separators are added whatever the camera name holds, so an empty one leaves two slashes in
  // a row.
  EXPECT_EQ(no_camera->Path, "data//resolution");

  auto none = CreateFileName("data", {}, "cam1", 60, -1, clock);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no resolution label for the file names");
}

TEST(DirectoryTest, ReadDirSortsByNameAndTellsDirectories) {
  test::TempDir dir;
  for (const char* f : {"b.tavex", "a.ts", "Media.m3u8"}) std::ofstream(dir.Join(f)) << "x";
  ASSERT_TRUE(MkdirAll(dir.Join("c")));
  // The link's target is relative, so it leads to the directory c next to it. The listing must
  // still report d as no directory: entries are judged without following links.
  ASSERT_EQ(::symlink("c", dir.Join("d").c_str()), 0);

  auto entries = ReadDir(dir.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  // The order is by byte value, not by alphabet: the capital M of Media.m3u8 sorts before the
  // small a.
  EXPECT_THAT(*entries,
              ElementsAre(DirEntry{"Media.m3u8", false}, DirEntry{"a.ts", false},
                          DirEntry{"b.tavex", false}, DirEntry{"c", true}, DirEntry{"d", false}));
  EXPECT_TRUE(Exists(dir.Join("a.ts")));
  EXPECT_TRUE(Exists(dir.Join("c")));

  std::string missing = dir.Join("missing");
  EXPECT_FALSE(Exists(missing));
  auto none = ReadDir(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "open " + missing + ": No such file or directory");
  auto file = ReadDir(dir.Join("a.ts"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "open " + dir.Join("a.ts") + ": Not a directory");
}

TEST(DirectoryTest, MkdirAllMakesParentsWith0755) {
  test::TempDir dir;
  // With the mask cleared, the mode on disk is exactly the one MkdirAll asked for. Under a mask of
  // 022, a request for 0777 would also end as 0755 and go unnoticed.
  mode_t old_mask = ::umask(0);
  std::string deep = dir.Join("data/cam1/1920-1080");
  auto made = MkdirAll(deep);
  // Covers two things at once: a path that exists already and a trailing slash.
  auto again = MkdirAll(deep + "/");
  ::umask(old_mask);
  // Checked only after the mask is put back, since a failed ASSERT returns at once and would leave
  // later tests with a mask of 0.
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(again);
  for (const std::string& p : {dir.Join("data"), dir.Join("data/cam1"), deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }

  std::ofstream(dir.Join("plain")) << "x";
  // The error names the component that is in the way, not the full path asked for, so both calls
  // give the same text.
  auto through_file = MkdirAll(dir.Join("plain/sub"));
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().Text(), "mkdir " + dir.Join("plain") + ": Not a directory");
  auto over_file = MkdirAll(dir.Join("plain"));
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().Text(), "mkdir " + dir.Join("plain") + ": Not a directory");
}

// A symbolic link planted in the tree (to another disk, say) is never written through: as the
// camera or the resolution directory, and for the segment file's directories alike.
TEST(DirectoryTest, PlantedSymlinksAreRefused) {
  struct Case {
    const char* Link;  // made as a link to elsewhere, below the storage root
  } cases[] = {{"data"}, {"data/cam1"}, {"data/cam1/640-480"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Link);
    test::TempDir dir;
    ASSERT_TRUE(MkdirAll(dir.Join("elsewhere")));
    const std::string link = dir.Join(c.Link);
    // Makes just the parents of the link. For data/cam1 that is data; for data it is the temporary
    // directory itself, which exists already.
    ASSERT_TRUE(MkdirAll(link.substr(0, link.rfind('/'))));
    ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), link.c_str()), 0);
    const std::string res = dir.Join("data/cam1/640-480");
    auto made = MakeResolutionDir(res);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(support::ErrSymlink())) << made.error().Text();
    // The message must name the link itself, which for the first two cases lies above the
    // resolution directory that was asked for.
    EXPECT_NE(made.error().Text().find("refusing symbolic link " + link), std::string::npos)
        << made.error().Text();
    auto file = CreateSegmentFile(res + "/14-05-00_01-04-2025_videoFragment_0.tavex");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().Is(support::ErrSymlink())) << file.error().Text();
    // An error alone would not prove enough: a directory or file could have been made through the
    // link before the failure.
    EXPECT_TRUE(fs::is_empty(dir.Join("elsewhere")));
  }
  test::TempDir dir;
  EXPECT_TRUE(MakeResolutionDir(dir.Join("data/cam1/640-480")));
  EXPECT_TRUE(MakeResolutionDir(dir.Join("data/cam1/640-480")));  // again: no error
}

// Numbers go on from the highest of either kind: the reader removes a segment once its stream
// is in place, so after a restart only streams may be left.
TEST(DirectoryTest, HighestFileNumberCountsStreamsAndSegments) {
  struct Case {
    std::vector<std::string> Names;
    int64_t Want;
  } cases[] = {
      {{}, -1},
      {{"14-05-00_01-04-2025_videoFragment_3.ts", "14-06-00_01-04-2025_videoFragment_4.ts"}, 4},
      {{"14-05-00_01-04-2025_videoFragment_9.ts", "14-06-00_01-04-2025_videoFragment_4.tavex"}, 9},
      {{"14-05-00_01-04-2025_videoFragment_2.tavex", "Mediacam1.m3u8", ".x_y_z_77.ts.tmp"}, 2},
      {{"14-05-00_01-04-2025_videoFragment_9223372036854775807.ts",
        "14-05-00_01-04-2025_videoFragment_5.ts"},
       5},
  };
  // In the third case the name ending in .tmp is dropped by its extension, so its 77 does not
  // count. In the last, 9223372036854775807 lies above kMaxFileNumber (2 to the power 62) and is
  // passed over, leaving 5; counting it would make the next number overflow.
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& n : c.Names) std::ofstream(dir.Join(n)) << "x";
    EXPECT_EQ(HighestFileNumber(dir.path()), c.Want) << testing::PrintToString(c.Names);
  }
}

}  // namespace
}  // namespace writer::storage
