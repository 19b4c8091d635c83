/*
 * Drives a watcher with real file operations in a temporary tree and checks the directory, name
 * and direction of the changes it tells, in order, then that a disabled watcher is not ok.
 */
#include "support/dir_watch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace support {
namespace {

namespace fs = std::filesystem;

// Waits (bounded) until the watcher has told at least n changes.
std::vector<DirWatcher::Change> Collect(DirWatcher& w, size_t n) {
  std::vector<DirWatcher::Change> all;
  // At most 50 waits of 100 ms, so missing changes fail the caller's size check after about 5 s
  // instead of hanging.
  for (int i = 0; i < 50 && all.size() < n; ++i) {
    bool lost = false;
    for (auto& c : w.Wait(std::chrono::milliseconds(100), lost)) all.push_back(std::move(c));
    EXPECT_FALSE(lost);
  }
  return all;
}

TEST(DirWatcherTest, TellsNamesThatComeAndGoInEachWatchedDirectory) {
  const fs::path dir = fs::temp_directory_path() / ("orv_watch_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  {
    DirWatcher w(true);
    ASSERT_TRUE(w.ok());
    w.Add((dir / "a").string());
    w.Add((dir / "b").string());
    // Creation gives one change; writing the content gives none, as modification is not watched.
    // The rename gives two, one in each directory, and the removal makes four.
    std::ofstream(dir / "a" / "one") << "x";
    fs::rename(dir / "a" / "one", dir / "b" / "one");
    fs::remove(dir / "b" / "one");
    auto got = Collect(w, 4);
    ASSERT_EQ(got.size(), 4u);
    struct Want {
      fs::path Dir;
      bool Added;
    } want[] = {{dir / "a", true}, {dir / "a", false}, {dir / "b", true}, {dir / "b", false}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].Dir, want[i].Dir.string()) << i;
      EXPECT_EQ(got[i].Name, "one") << i;
      EXPECT_EQ(got[i].Added, want[i].Added) << i;
    }
  }
  DirWatcher off(false);
  EXPECT_FALSE(off.ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace support
