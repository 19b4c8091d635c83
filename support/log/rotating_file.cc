#include "support/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "support/event/strand.h"
#include "support/files.h"

namespace support::log {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupTimeLayout = "{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}";

struct NameParts {
  std::string Dir;
  std::string Prefix;  // file name without extension, then "-"
  std::string Ext;
};

NameParts SplitName(const std::string& path) {
  fs::path p(path);
  NameParts parts;
  parts.Dir = p.parent_path().string();
  if (parts.Dir.empty()) parts.Dir = ".";
  parts.Ext = p.extension().string();
  parts.Prefix = p.stem().string() + "-";
  return parts;
}

std::string BackupTime(Clock::TimePoint t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<milliseconds>(t - day));
  return fmt::format(kBackupTimeLayout, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Parses the UTC time written by BackupTime; false when text is not such a time.
bool ParseBackupTime(std::string_view text, Clock::TimePoint& out) {
  int y, mo, d, h, mi, s, ms;
  char tail;
  std::string buf(text);
  if (buf.size() != 23 || std::sscanf(buf.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h,
                                      &mi, &s, &ms, &tail) != 7) {
    return false;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  out = sys_days(ymd) + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  return true;
}

bool GzipFile(const std::string& src, const std::string& dst) {
  support::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return false;
  struct stat st {};
  ::fstat(in.get(), &st);
  ::unlink(dst.c_str());  // a leftover of a failed pass, or a planted link: never followed
  int outFd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (outFd < 0) return false;
  gzFile out = gzdopen(outFd, "wb");
  if (out == nullptr) {
    ::close(outFd);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  (void)in.reset();
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  if (support::UniqueFd done(::open(dst.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); done) {
    ::fchmod(done.get(), st.st_mode & 07777);
  }
  ::unlink(src.c_str());
  return true;
}

// What a pass needs of its file, copied so that the pass never touches the file object.
struct CleanupJob {
  std::string Path;
  int MaxBackups;
  std::chrono::hours MaxAge;
  bool Compress;
};

void CleanupOnce(const CleanupJob& job, Clock::TimePoint now) {
  auto parts = SplitName(job.Path);
  struct Backup {
    Clock::TimePoint Time;
    std::string Path;  // without ".gz"
    bool Plain = false;
    bool Gz = false;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parts.Dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !name.starts_with(parts.Prefix)) continue;
    bool gz = false;
    std::string_view rest(name);
    rest.remove_prefix(parts.Prefix.size());
    if (rest.ends_with(parts.Ext + ".gz")) {
      gz = true;
      rest.remove_suffix(parts.Ext.size() + 3);
    } else if (rest.ends_with(parts.Ext)) {
      rest.remove_suffix(parts.Ext.size());
    } else {
      continue;
    }
    Clock::TimePoint t;
    if (!ParseBackupTime(rest, t)) continue;
    std::string base = parts.Dir + "/" + parts.Prefix + std::string(rest) + parts.Ext;
    auto it = std::find_if(backups.begin(), backups.end(),
                           [&](const Backup& b) { return b.Path == base; });
    if (it == backups.end()) it = backups.insert(backups.end(), Backup{t, base});
    (gz ? it->Gz : it->Plain) = true;
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.Time > b.Time; });
  auto cutoff = now - job.MaxAge;
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    bool keep = static_cast<int>(i) < job.MaxBackups && b.Time >= cutoff;
    if (!keep) {
      ::unlink(b.Path.c_str());
      ::unlink((b.Path + ".gz").c_str());
    } else if (job.Compress && b.Plain) {
      GzipFile(b.Path, b.Path + ".gz");  // a failure leaves the plain backup for the next pass
    }
  }
}

// One thread for the passes of every file, started by the first one and never stopped.
support::event::Strand& CleanupStrand() {
  // Never destroyed: files in other static objects may ask for passes during exit.
  static auto* pool = new support::event::StrandPool(1);
  static auto* strand = new support::event::Strand(*pool);
  return *strand;
}

}  // namespace

void PostToCleanupTask(std::function<void()> work) { CleanupStrand().Post(std::move(work)); }

struct RotatingFile::CleanupState {
  CleanupJob Job;
  std::mutex Mu;  // guards the four below
  std::condition_variable Done;
  Clock::TimePoint Now;  // when the latest pass was asked for
  uint64_t Requested = 0;
  uint64_t Finished = 0;
  bool Queued = false;  // a pass is queued and has not started: it takes later requests too
};

RotatingFile::RotatingFile(RotatingFileOptions options)
    : opt_(std::move(options)),
      clock_(opt_.Clock != nullptr ? *opt_.Clock : SystemClock()),
      cleanup_(std::make_shared<CleanupState>(
          CleanupJob{opt_.Path, opt_.MaxBackups, opt_.MaxAge, opt_.Compress})) {}

// A queued pass holds its own state and job: nothing to wait for.
RotatingFile::~RotatingFile() = default;

support::Status RotatingFile::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  auto len = static_cast<int64_t>(record.size());
  if (len > opt_.MaxBytes) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", len, opt_.MaxBytes));
  }
  if (fd_ && !StillAtPath()) {
    // Deleted or moved away (by an operator, by logrotate): go on in a file at the path.
    (void)fd_.reset();
  }
  if (!fd_) {
    ORV_RETURN_IF_ERROR(OpenExistingOrNew(record.size()));
  } else if (size_ + len > opt_.MaxBytes) {
    ORV_RETURN_IF_ERROR(Rotate());
  }
  return WriteRecord(record);
}

bool RotatingFile::StillAtPath() const {
  struct stat st {};
  return ::stat(opt_.Path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void RotatingFile::Opened(support::UniqueFd fd, int64_t size) {
  fd_ = std::move(fd);
  size_ = size;
  struct stat st {};
  ::fstat(fd_.get(), &st);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

// One write per record, so that other appenders to the file (a second run in the same second)
// never split it; a record that does not land whole (a full disk) is taken back out.
support::Status RotatingFile::WriteRecord(std::string_view record) {
  ssize_t n;
  do {
    n = ::write(fd_.get(), record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(record.size())) {
    size_ += n;
    return {};
  }
  // A write to a file ends short only when the disk (or the file size limit) is full.
  int err = n < 0 ? errno : ENOSPC;
  struct stat now {};
  if (n > 0 && ::fstat(fd_.get(), &now) == 0 && ::ftruncate(fd_.get(), now.st_size - n) == 0) {
    size_ = now.st_size - n;
  }
  return Fail(SysError("write", opt_.Path, err));
}

support::Result<support::UniqueFd> RotatingFile::OpenDir() const {
  const support::PathParts parts = support::SplitPath(opt_.Path);
  if (!opt_.Root.empty() && parts.Dir.starts_with(opt_.Root + "/")) {
    auto dir = support::OpenDirBeneath(opt_.Root, parts.Dir.substr(opt_.Root.size() + 1), true);
    if (!dir) return Fail(Wrap("can't make directories for new logfile", dir.error()));
    return dir;
  }
  std::error_code ec;
  fs::create_directories(parts.Dir, ec);
  if (ec) {
    return Fail(fmt::format("can't make directories for new logfile: mkdir {}: {}", parts.Dir,
                            ec.message()));
  }
  support::UniqueFd dir(::open(parts.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(SysError("open", parts.Dir, errno));
  return dir;
}

support::Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestCleanup();
  auto dir = OpenDir();
  if (!dir) return Fail(dir.error());
  const std::string name = support::SplitPath(opt_.Path).Name;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(SysError("stat", opt_.Path, errno));
  }
  if (st.st_size + static_cast<int64_t>(write_len) >= opt_.MaxBytes) return Rotate();
  support::UniqueFd fd(
      ::openat(dir->get(), name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return OpenNew();  // an unreadable old file (or a link) is set aside, not fatal
  Opened(std::move(fd), st.st_size);
  return {};
}

support::Status RotatingFile::OpenNew() {
  auto dir = OpenDir();
  if (!dir) return Fail(dir.error());
  if (opt_.Root.empty()) ::fchmod(dir->get(), 0755);
  const std::string name = support::SplitPath(opt_.Path).Name;
  mode_t mode = 0600;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) mode = st.st_mode & 07777;
    auto parts = SplitName(opt_.Path);
    std::string backup = parts.Prefix + BackupTime(clock_.Now()) + parts.Ext;
    // A planted link is moved aside like a full file (the link itself, never what it names).
    if (::renameat(dir->get(), name.c_str(), dir->get(), backup.c_str()) != 0) {
      return Fail(Wrap("can't rename log file", SysError("rename", opt_.Path, errno)));
    }
  }
  support::UniqueFd fd(::openat(dir->get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                                mode));
  if (!fd) return Fail(Wrap("can't open new logfile", SysError("open", opt_.Path, errno)));
  ::fchmod(fd.get(), mode);  // exact bits whatever the umask
  Opened(std::move(fd), 0);
  return {};
}

support::Status RotatingFile::Rotate() {
  (void)fd_.reset();
  ORV_RETURN_IF_ERROR(OpenNew());
  RequestCleanup();
  return {};
}

void RotatingFile::RequestCleanup() {
  CleanupState& st = *cleanup_;
  {
    std::lock_guard lock(st.Mu);
    ++st.Requested;
    st.Now = clock_.Now();
    if (st.Queued) return;
    st.Queued = true;
  }
  PostToCleanupTask([state = cleanup_] {
    uint64_t target;
    Clock::TimePoint now;
    {
      std::lock_guard lock(state->Mu);
      state->Queued = false;  // a request from now on needs a pass of its own
      target = state->Requested;
      now = state->Now;
    }
    CleanupOnce(state->Job, now);
    {
      std::lock_guard lock(state->Mu);
      state->Finished = target;
    }
    state->Done.notify_all();
  });
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock lock(cleanup_->Mu);
  uint64_t target = cleanup_->Requested;
  cleanup_->Done.wait(lock, [&] { return cleanup_->Finished >= target; });
}

}  // namespace support::log
