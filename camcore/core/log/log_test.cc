/*
 * Checks the directory helper and both loggers against a real file system, below a temporary
 * directory that the fixture puts in place of $HOME. Tests read back the files, modes and captured
 * output that result, and use a manual clock where a time decides the file name or when repeats
 * are told. Since HOME, TZ and the umask belong to the whole process, these tests must not run at
 * the same time within one process.
 */
#include "camcore/core/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log/repeat.h"

namespace camcore::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class HomeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's directories.
    home_ = fs::temp_directory_path() / ("orv_home_" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    const char* old = std::getenv("HOME");
    // An unset HOME is restored as an empty one, which HomeDir treats the same way.
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    // File names carry local time, so the zone is fixed for the expected names to hold on every
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string old_home_;
};

TEST_F(HomeTest, DirCreatorMakesEveryParentWith0755) {
  // Under this mask a plain mkdir with 0755 would leave 0700, so the check passes only if the mode
  // is set regardless of the mask.
  umask(077);
  std::string path = DirCreator("storage", "data/cam1/1920-1080");
  umask(022);
  EXPECT_EQ(path, home_.string() + "/storage/data/cam1/1920-1080");
  for (fs::path p : {home_ / "storage", home_ / "storage/data", fs::path(path)}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  EXPECT_EQ(DirCreator("storage", "data/cam1/1920-1080"), path);  // existing: no error
}

TEST_F(HomeTest, DirCreatorReportsButReturnsThePath) {
  // A regular file where the storage root belongs makes the first step, MkdirAll, fail.
  std::ofstream(home_ / "storage") << "a file, not a directory";
  testing::internal::CaptureStderr();
  std::string path = DirCreator("storage", "logs");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(path, home_.string() + "/storage/logs");
  EXPECT_NE(err.find("Can't create directory:\t{\"error\": \"mkdir "), std::string::npos) << err;
}

TEST_F(HomeTest, NoHomeDirectoryStartsAtTheRoot) {
  unsetenv("HOME");
  // With no home the path is "/" + local + "/logs", so local is the temporary directory without
  // its leading slash: "/tmp/x" gives "tmp/x" and the result is "/tmp/x/logs".
  std::string local = fs::relative(home_, "/").string();  // under /tmp, not the real /storage
  testing::internal::CaptureStderr();
  std::string path = DirCreator(local, "logs");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(path, "/" + local + "/logs");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_NE(err.find("\tERROR\t"), std::string::npos);
  EXPECT_NE(err.find("Can't find home dir:\t{\"error\": \"$HOME is not defined\"}"),
            std::string::npos)
      << err;
}

TEST_F(HomeTest, MainLogFileIsNamedAfterProgramAndStartAndCopiedToStdout) {
  support::ManualClock clock(sys_days{year{2025} / 4 / 1} + hours{14} + minutes{5});
  MainLog main = StartMainLog("storage", "writer", clock);
  EXPECT_EQ(main.LogsDirectory, home_.string() + "/storage/logs");
  fs::path file = home_ / "storage/logs/writer-main_14-05-00_01-04-2025.log";
  EXPECT_FALSE(fs::exists(file));  // nothing before the first record
  testing::internal::CaptureStdout();
  main.Logger->Info("start process camera:", {support::log::Text("link", "rtsp://h/c")});
  std::string out = testing::internal::GetCapturedStdout();
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Both sinks must give the same bytes for a record, not just the same message.
  EXPECT_EQ(out, content);
  EXPECT_NE(content.find("\tINFO\tlog/log_test.cc:"), std::string::npos) << content;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HomeTest, CamLogWritesOnlyItsFileAndMakesTheCameraDirectory) {
  // The camera's directory does not exist yet; the logger has to make it for the first record.
  std::string path = (home_ / "storage/data/cam9/writer-cam_x.log").string();
  auto log = CamLogging(path);
  testing::internal::CaptureStdout();
  log->Warn("w");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::exists(path));
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HomeTest, CamLogTellsARepeatedErrorOnceASecondAndFollowsItsDirectory) {
  std::string dir = (home_ / "storage/data/cam9").string();
  std::string path = dir + "/writer-cam_x.log";
  // Declared before the logger, so that it is destroyed after it.
  support::ManualClock clock(sys_days{year{2025} / 4 / 1} + hours{14});
  support::log::HoldRepeats hold;  // the test's 26th error tells the 25, not the process task
  auto log = CamLogging(path, clock);
  auto fail = [&] { log->Error("write error:", {support::log::Err(support::Error("full"))}); };
  for (int i = 0; i < 25; ++i) fail();
  // A logger that went on writing to its open descriptor would lose the next record in a deleted
  // file; the path has to be made again.
  fs::remove_all(dir);  // an operator deletes the camera's directory
  // The manual clock stands still during the loop, so all 25 errors fall at one instant, and this
  // step ends their second.
  clock.Advance(seconds{1});
  fail();
  std::string text = ReadAll(path);
  EXPECT_NE(text.find("\twrite error: (repeated 25 times)\t{\"error\": \"full\"}\n"),
            std::string::npos)
      << text;
  // The new file holds the summary line alone, as anything written earlier went with the
  // directory.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Below the storage root (which may itself be a link), a planted link in place of a directory is
// refused and never written through: the data or logs directory, a camera's directory.
TEST_F(HomeTest, PlantedLinksBelowTheStorageRootAreRefused) {
  // The storage root is a link to disk, which must be followed, while disk/logs is a link to
  // elsewhere, which must not.
  fs::create_directories(home_ / "disk");
  fs::create_directories(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "disk", home_ / "storage");
  fs::create_directory_symlink(home_ / "elsewhere", home_ / "disk" / "logs");
  testing::internal::CaptureStderr();
  std::string logs = DirCreator("storage", "logs");
  std::string data = DirCreator("storage", "data");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can't create directory:\t{\"error\": \"refusing symbolic link " + logs),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_directory(home_ / "disk" / "data"));  // the root's own link is followed

  fs::create_directory_symlink(home_ / "elsewhere", home_ / "disk" / "data" / "cam9");
  // The root is passed explicitly because its default is empty, and the link check is defined by
  // what lies below it.
  auto log = CamLogging(data + "/cam9/writer-cam_x.log", support::SystemClock(),
                        (home_ / "storage").string());
  testing::internal::CaptureStderr();
  // The refusal comes with the first record rather than when the logger is made, so standard error
  // is captured around this call.
  log->Warn("w");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing symbolic link"), std::string::npos) << err;
  // Covers both planted links, since logs and cam9 point to the same directory.
  EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
}

}  // namespace
}  // namespace camcore::log
