/*
 * Runs RotatingFile against real files in a temporary directory and compares the names, contents
 * and modes it leaves there. Records go in through Write, and a hand-driven clock that moves only
 * when a test advances it makes the time in every backup name exact. Clean-up runs on another
 * thread, so backups are checked after WaitForCleanup, or after DrainCleanupTask where the file
 * object is already gone. The fixture drains that task before deleting the directory, since the
 * task is shared by the whole process and outlives each test.
 */
#include "support/log/rotating_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "support/files.h"

namespace support::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that can't be opened reads as "", so a comparison with non-empty text fails for a missing
// file too.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadGz(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[256];
  // Bounds the result at 1000 reads of 256 bytes, 256,000 in all; a read error ends the loop like
  // the end of the file and leaves what was decoded so far.
  for (int i = 0; i < 1000; ++i) {
    int n = gzread(f, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  gzclose(f);
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Linux lists one entry per thread of the process in this directory.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until the clean-up task has run everything queued so far.
bool DrainCleanupTask() {
  // Shared because std::function needs a copyable callable and a promise can't be copied; the
  // closure's own reference also keeps the promise alive if the wait below gives up first.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  PostToCleanupTask([done] { done->set_value(); });
  return ran.wait_for(seconds{10}) == std::future_status::ready;
}

// Holds the clean-up task until Release (or, at the latest, after 10 s).
class HeldCleanupTask {
 public:
  HeldCleanupTask() {
    // Captures the shared future, not this, so the closure stays valid even if it runs after this
    // object is gone.
    PostToCleanupTask([release = release_] { release->wait_for(seconds{10}); });
  }
  ~HeldCleanupTask() { Release(); }
  void Release() {
    // A second set_value would throw, and the destructor calls Release again after an explicit
    // one.
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  // Must stay declared after gate_: members are initialised in declaration order, and this one
  // takes gate_'s future.
  std::shared_ptr<std::shared_future<void>> release_ =
      std::make_shared<std::shared_future<void>>(gate_.get_future().share());
  bool released_ = false;
};

mode_t Mode(const fs::path& p) {
  // Zeroed, so a path that can't be examined gives mode 0.
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class RotatingFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("orv_rotate_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    EXPECT_TRUE(DrainCleanupTask());  // passes of files already gone still use the directory
    fs::remove_all(dir_);
  }

  RotatingFileOptions Options(int64_t max_bytes) {
    RotatingFileOptions o;
    // "sub" is not created here, so the file has to make its own directory. The date in the name
    // belongs to the stem; a backup's time is appended after it and a "-". Limits not set here
    // keep their defaults: three backups, 30 days, compression on.
    o.Path = (dir_ / "sub" / "writer-main_14-05-00_01-04-2025.log").string();
    o.MaxBytes = max_bytes;
    o.Clock = &clock_;
    return o;
  }

  fs::path dir_;
  // 2025-04-02 09:30:12.345 UTC
  ManualClock clock_{sys_days{year{2025} / 4 / 2} + hours{9} + minutes{30} + seconds{12} +
                     milliseconds{345}};
};

TEST_F(RotatingFileTest, OpensLazilyCreatesDirectoriesWith0600AndAppends) {
  auto opt = Options(1000);
  {
    RotatingFile f(opt);
    EXPECT_FALSE(fs::exists(fs::path(opt.Path).parent_path()));
    ASSERT_TRUE(f.Write("one\n"));
    ASSERT_TRUE(f.Write("two\n"));
  }
  EXPECT_EQ(Mode(opt.Path), 0600u);
  // OpenNew sets these bits explicitly when Root is empty, so the umask of the test run doesn't
  // matter.
  EXPECT_EQ(Mode(fs::path(opt.Path).parent_path()), 0755u);
  {
    RotatingFile again(opt);  // a second run within the same second appends
    ASSERT_TRUE(again.Write("three\n"));
  }
  EXPECT_EQ(ReadFile(opt.Path), "one\ntwo\nthree\n");
}

TEST_F(RotatingFileTest, RotatesBeforeARecordThatWouldNotFitAndCompressesTheBackup) {
  auto opt = Options(10);
  RotatingFile f(opt);
  ASSERT_TRUE(f.Write("aaaa\n"));
  ASSERT_TRUE(f.Write("bbbb\n"));  // exactly at the limit: still fits
  ASSERT_TRUE(f.Write("cccc\n"));  // would pass it: goes to a new file
  // Write only queues the pass; without this wait the directory could still show the plain backup.
  f.WaitForCleanup();
  fs::path sub = fs::path(opt.Path).parent_path();
  EXPECT_EQ(Names(sub), (std::set<std::string>{
                            "writer-main_14-05-00_01-04-2025.log",
                            "writer-main_14-05-00_01-04-2025-2025-04-02T09-30-12.345.log.gz"}));
  EXPECT_EQ(ReadFile(opt.Path), "cccc\n");
  EXPECT_EQ(ReadGz(sub / "writer-main_14-05-00_01-04-2025-2025-04-02T09-30-12.345.log.gz"),
            "aaaa\nbbbb\n");
}

TEST_F(RotatingFileTest, KeepsThreeNewestBackupsAndTheModeOfTheReplacedFile) {
  // Each record is 5 bytes and fills the file, so every write after the first rotates.
  auto opt = Options(5);
  RotatingFile f(opt);
  ASSERT_TRUE(f.Write("r0..\n"));
  // OpenNew copies the mode of the file it moves aside, so this one change has to survive all four
  // rotations.
  chmod(opt.Path.c_str(), 0640);
  for (int i = 1; i <= 4; ++i) {
    clock_.Advance(seconds{1});
    ASSERT_TRUE(f.Write("r" + std::to_string(i) + "..\n"));
    f.WaitForCleanup();
  }
  fs::path sub = fs::path(opt.Path).parent_path();
  // The backups are stamped 13.345 to 16.345 and hold r0 to r3, while r4 is in the live file. The
  // fourth rotation makes one backup too many, and the oldest, 13.345, is deleted.
  std::set<std::string> want = {
      "writer-main_14-05-00_01-04-2025.log",
      "writer-main_14-05-00_01-04-2025-2025-04-02T09-30-14.345.log.gz",
      "writer-main_14-05-00_01-04-2025-2025-04-02T09-30-15.345.log.gz",
      "writer-main_14-05-00_01-04-2025-2025-04-02T09-30-16.345.log.gz",
  };
  EXPECT_EQ(Names(sub), want);
  EXPECT_EQ(ReadGz(sub / "writer-main_14-05-00_01-04-2025-2025-04-02T09-30-16.345.log.gz"),
            "r3..\n");
  EXPECT_EQ(Mode(opt.Path), 0640u);
}

// A log per camera: the files share one clean-up thread, and every file's backups are still
// pruned and compressed.
TEST_F(RotatingFileTest, ManyFilesShareOneCleanupThread) {
  constexpr int kFiles = 200;
  fs::path sub = dir_ / "sub";
  std::vector<std::unique_ptr<RotatingFile>> files;
  auto open = [&](int i) {
    auto opt = Options(5);
    opt.Path = (sub / ("cam" + std::to_string(i) + ".log")).string();
    files.push_back(std::make_unique<RotatingFile>(opt));
    ASSERT_TRUE(files.back()->Write("r0..\n"));
  };
  open(0);
  // The count below must already include the clean-up thread, which the first pass starts;
  // otherwise its start would look like growth.
  files[0]->WaitForCleanup();  // the task is running now
  const size_t threads = Threads();
  for (int i = 1; i < kFiles; ++i) open(i);
  for (int round = 1; round <= 4; ++round) {
    clock_.Advance(seconds{1});
    for (auto& f : files) ASSERT_TRUE(f->Write("r" + std::to_string(round) + "..\n"));
  }
  EXPECT_LE(Threads(), threads);
  for (auto& f : files) f->WaitForCleanup();
  auto names = Names(sub);
  // The live file and three backups for each. The "-" that ends the backup prefix keeps cam1's
  // pass away from the backups of cam10.
  EXPECT_EQ(names.size(), 4u * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string cam = "cam" + std::to_string(i);
    for (const char* name :
         {".log", "-2025-04-02T09-30-14.345.log.gz", "-2025-04-02T09-30-15.345.log.gz",
          "-2025-04-02T09-30-16.345.log.gz"}) {
      EXPECT_TRUE(names.contains(cam + name)) << cam + name;
    }
    EXPECT_EQ(ReadGz(sub / (cam + "-2025-04-02T09-30-16.345.log.gz")), "r3..\n") << cam;
  }
}

// A file destroyed while its pass waits behind other work: the pass runs later on its own copy of
// what it needs (under the sanitizers this shows it touches nothing of the file or its clock).
TEST_F(RotatingFileTest, AFileDestroyedWithItsPassQueuedIsStillCleaned) {
  auto opt = Options(10);
  fs::path sub = fs::path(opt.Path).parent_path();
  const std::string backup = "writer-main_14-05-00_01-04-2025-2025-04-02T09-30-12.345.log";
  {
    HeldCleanupTask held;
    // A clock of its own, so that it can be destroyed before the pass runs; the file refers to it
    // and has to go first.
    auto clock = std::make_unique<ManualClock>(clock_.Now());
    opt.Clock = clock.get();
    auto f = std::make_unique<RotatingFile>(opt);
    ASSERT_TRUE(f->Write("aaaa\nbbbb\n"));
    ASSERT_TRUE(f->Write("cccc\n"));  // rotates: a pass is queued behind the held task
    f.reset();
    clock.reset();
    // The backup is still plain, which shows that the pass has not run yet.
    EXPECT_EQ(Names(sub), (std::set<std::string>{"writer-main_14-05-00_01-04-2025.log", backup}));
  }
  // WaitForCleanup went with the file, so this queues a marker behind the pass instead.
  ASSERT_TRUE(DrainCleanupTask());
  EXPECT_EQ(Names(sub),
            (std::set<std::string>{"writer-main_14-05-00_01-04-2025.log", backup + ".gz"}));
  EXPECT_EQ(ReadGz(sub / (backup + ".gz")), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(opt.Path), "cccc\n");
}

TEST_F(RotatingFileTest, RefusesARecordLongerThanTheLimit) {
  auto opt = Options(8);
  RotatingFile f(opt);
  auto st = f.Write("123456789");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 9 exceeds maximum file size 8");
  // The length is checked before anything is opened, so a refused first record creates no file.
  EXPECT_FALSE(fs::exists(opt.Path));
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanThirtyDaysAndLeavesOtherLogsAlone) {
  auto opt = Options(1000);
  fs::path sub = fs::path(opt.Path).parent_path();
  fs::create_directories(sub);
  // With the clock at 2 April 09:30, the cutoff is 3 March 09:30: 1 February is past it, 20 March
  // is not. Age comes from the time in the name, not from the file's own timestamps.
  std::ofstream(sub / "writer-main_14-05-00_01-04-2025-2025-02-01T00-00-00.000.log.gz") << "old";
  std::ofstream(sub / "writer-main_14-05-00_01-04-2025-2025-03-20T00-00-00.000.log") << "recent";
  std::ofstream(sub / "writer-main_09-00-00_01-04-2025-2025-01-01T00-00-00.000.log") << "other run";
  RotatingFile f(opt);
  // No rotation is needed: opening the file asks for a pass as well.
  ASSERT_TRUE(f.Write("x\n"));
  f.WaitForCleanup();
  EXPECT_EQ(Names(sub),
            (std::set<std::string>{"writer-main_14-05-00_01-04-2025.log",
                                   "writer-main_14-05-00_01-04-2025-2025-03-20T00-00-00.000.log.gz",
                                   "writer-main_09-00-00_01-04-2025-2025-01-01T00-00-00.000.log"}));
}

TEST_F(RotatingFileTest, UncreatableFileIsAnError) {
  auto opt = Options(1000);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "sub") << "a file where the directory should be";
  RotatingFile f(opt);
  // The constructor opens nothing, so the failure first shows in Write.
  EXPECT_FALSE(f.Write("x\n"));
}

TEST_F(RotatingFileTest, AFileWhosePathWentIsOpenedAgainAtItsPath) {
  auto opt = Options(1000);
  fs::path sub = fs::path(opt.Path).parent_path();
  RotatingFile f(opt);
  ASSERT_TRUE(f.Write("one\n"));
  // The open descriptor would still accept writes to the deleted file; the record reaches the path
  // only because Write compares device and inode first.
  fs::remove_all(sub);  // the directory went, with the file
  ASSERT_TRUE(f.Write("two\n"));
  EXPECT_EQ(ReadFile(opt.Path), "two\n");
  EXPECT_EQ(Mode(sub), 0755u);
  EXPECT_EQ(Mode(opt.Path), 0600u);

  fs::rename(opt.Path, sub / "moved.log");  // as logrotate moves it
  ASSERT_TRUE(f.Write("three\n"));
  ASSERT_TRUE(f.Write("four\n"));
  EXPECT_EQ(ReadFile(sub / "moved.log"), "two\n");
  EXPECT_EQ(ReadFile(opt.Path), "three\nfour\n");
}

TEST_F(RotatingFileTest, ARecordThatDoesNotFitOnTheDiskLeavesNoPartOfItself) {
  auto opt = Options(1000);
  // A child whose files may not grow past 12 bytes stands for a full disk.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills a process that writes past its file size limit; ignored, the
    // write comes back short or fails instead.
    signal(SIGXFSZ, SIG_IGN);
    RotatingFile f(opt);
    bool first = bool(f.Write("aaaa\n"));  // before the limit: the file is opened at size 0
    rlimit limit{12, 12};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool second = bool(f.Write("bbbb\n"));
    // The file holds 10 bytes, so 2 of these 9 reach the limit of 12. WriteRecord sees the short
    // write, truncates back to 10 and reports an error.
    auto third = f.Write("cccccccc\n");  // would pass the limit: lands in part
    bool fourth = bool(f.Write("\n"));   // fits: the file goes on after the whole records
    // Leaves without running exit handlers or static destructors, which the child shares with the
    // test runner; the parent judges by the exit code alone.
    _exit(first && second && !third &&
                  third.error().Text().starts_with("write " + opt.Path + ": ") && fourth
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(opt.Path), "aaaa\nbbbb\n\n");
}

// Below its root, a log never writes through a planted symbolic link: in place of its directory
// (refused, the link's target left alone) or of the file (set aside like a full file).
TEST_F(RotatingFileTest, PlantedSymbolicLinksAreNeverWrittenThrough) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  {
    auto opt = Options(1000);
    opt.Root = dir_.string();
    fs::create_directory_symlink(elsewhere, dir_ / "sub");
    RotatingFile f(opt);
    auto st = f.Write("one\n");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(support::ErrSymlink())) << st.error().Text();
    EXPECT_NE(st.error().Text().find("refusing symbolic link " + (dir_ / "sub").string()),
              std::string::npos)
        << st.error().Text();
    // Removes the link itself, not the directory it points to.
    fs::remove(dir_ / "sub");
  }
  {
    auto opt = Options(1000);
    opt.Root = dir_.string();
    fs::create_directories(dir_ / "sub");
    // The target doesn't exist, so writing through the link would create "victim" and fail the
    // emptiness check at the end. Opening without following links fails instead, and OpenNew
    // renames the link aside.
    fs::create_symlink(elsewhere / "victim", opt.Path);
    RotatingFile f(opt);
    ASSERT_TRUE(f.Write("one\n"));
    EXPECT_FALSE(fs::is_symlink(opt.Path));
    EXPECT_EQ(ReadFile(opt.Path), "one\n");
  }
  // Lets the pass asked for by the write finish, so the check below covers what it does as well.
  EXPECT_TRUE(DrainCleanupTask());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace support::log
