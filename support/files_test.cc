/*
 * Checks against a real temporary tree that links planted below the root are refused, by
 * OpenDirBeneath and by the durable reads and writes. Links lead from "tree" to "elsewhere", so
 * anything that followed one would show up there.
 */
#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace support {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side apart; remove_all clears what an earlier run
    // with the same name left.
    root_ =
        fs::temp_directory_path() / ("orv_files_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tree");
    fs::create_directories(root_ / "elsewhere");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string tree() const { return (root_ / "tree").string(); }
  fs::path root_;
};

// Names below the root are taken as they are on disk: a link among them is refused, whether
// the directories are made or only opened; the root itself may be a link.
TEST_F(FilesTest, OpenDirBeneathRefusesPlantedLinks) {
  // One link directly below the root and one below a real directory, so both the first and a later
  // name are covered.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "tree" / "linked");
  fs::create_directories(root_ / "tree" / "real");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "tree" / "real" / "linked");
  struct Case {
    const char* Relative;
    bool Create;
    bool Symlink;  // refused as a link; else opened
  } cases[] = {
      {"real", false, false},       {"made/below", true, false},   {"", false, false},
      {"linked", false, true},      {"linked", true, true},        {"linked/sub", true, true},
      {"real/linked", false, true}, {"real/linked/x", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Relative);
    auto dir = OpenDirBeneath(tree(), c.Relative, c.Create);
    if (c.Symlink) {
      ASSERT_FALSE(dir);
      EXPECT_TRUE(dir.error().Is(ErrSymlink())) << dir.error().Text();
    } else {
      EXPECT_TRUE(dir) << dir.error().Text();
    }
  }
  // All names are checked before the first mkdirat, so even with create set these make nothing.
  for (const char* bad : {"..", "real/../..", "./real", "real//x"}) {
    auto dir = OpenDirBeneath(tree(), bad, true);
    EXPECT_FALSE(dir) << bad;
  }
  fs::create_directory_symlink(root_ / "tree", root_ / "rootlink");
  EXPECT_TRUE(OpenDirBeneath((root_ / "rootlink").string(), "real", false));
  // With create set, "linked/sub" and "real/linked/x" would have made directories here had the
  // link been followed.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

// The durable writes never go through a link planted at their temporary or final name.
TEST_F(FilesTest, DurableWritesRefusePlantedLinks) {
  FileOps& ops = SystemFileOps();
  const fs::path victim = root_ / "elsewhere" / "victim";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the links are used.
  std::ofstream(victim) << "keep";
  // The very name ReplaceFile derives for "list.m3u8"; opening through it with O_TRUNC would empty
  // the victim.
  fs::create_symlink(victim, root_ / "tree" / ".list.m3u8.tmp");
  WriteResult r = ReplaceFile(ops, tree(), "list.m3u8", "text");
  // Create, not Write: the open was refused before a temporary file existed.
  ASSERT_TRUE(r.Create);
  EXPECT_TRUE(r.Create->Is(ErrSymlink())) << r.Create->Text();

  fs::create_symlink(victim, root_ / "tree" / "index");
  auto appended = AppendDurably(ops, tree() + "/index", tree(), "line\n");
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().Is(ErrSymlink())) << appended.error().Text();
  auto read = ReadWhole(ops, tree() + "/index");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrSymlink()));

  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace support
