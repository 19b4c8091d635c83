/*
 * Reads, replaces and appends files so that their contents outlive a power loss, and opens, lists
 * and makes directories. The durable half goes through the FileOps passed in and builds on
 * writeAll, syncDir and readUpTo, with Fd closing descriptors on every early return. The directory
 * half calls the system directly. Errors are built from errno straight after the failing call,
 * because closing or another query may change it. A symbolic link met where none may be followed
 * becomes an error whose cause is ErrSymlink().
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace support {
namespace {

// Closes on scope exit unless released.
class Fd {
 public:
  Fd(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  // Closes through ops_, so an implementation given by a test sees this close too. A failed open
  // (-1) has nothing to close.
  ~Fd() {
    if (fd_ >= 0) ops_.Close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close the
  // same number again.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  FileOps& ops_;
  int fd_;
};

support::Error symlinkRefused(const std::string& path);

// Opens never follow a symbolic link at the last name: the files here are the program's own.
constexpr int kNoFollow = O_NOFOLLOW;

// With O_NOFOLLOW, ELOOP is how open reports a link at the last name, so that code gets the
// refusal callers can recognise.
support::Error openError(const std::string& path, int err) {
  if (err == ELOOP) return symlinkRefused(path);
  return support::SysError("open", path, err);
}

// One write may take only part of the data: if 4 of 10 bytes are taken, the next round offers the
// other 6. An interrupted call is repeated with the same bytes, and empty data writes nothing.
support::Status writeAll(FileOps& ops, int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ops.Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Fail(support::SysError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

support::Status syncDir(FileOps& ops, const std::string& dir) {
  // No kNoFollow here: the directory itself may be reached through a link.
  Fd fd(ops, ops.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return support::Fail(support::SysError("open", dir, errno));
  if (ops.Fsync(fd.get()) != 0) return support::Fail(support::SysError("fsync", dir, errno));
  return {};
}

// Opens the file even for a limit of 0, so a missing file is still an error.
support::Result<std::string> readUpTo(FileOps& ops, const std::string& path, size_t limit) {
  Fd fd(ops, ops.Open(path, O_RDONLY | O_CLOEXEC | kNoFollow, 0));
  if (fd.get() < 0) return support::Fail(openError(path, errno));
  std::string out;
  char buf[64 << 10];
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 100000 the first call asks for 65536 bytes
    // and, if it gets them, the next for 34464. Short reads only mean more rounds.
    ssize_t n = ops.Read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Fail(support::SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

int FileOps::Open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}
ssize_t FileOps::Read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t FileOps::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int FileOps::Fsync(int fd) { return ::fsync(fd); }
int FileOps::Close(int fd) { return ::close(fd); }
int FileOps::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}
int FileOps::Unlink(const std::string& path) { return ::unlink(path.c_str()); }

FileOps& SystemFileOps() {
  static FileOps ops;
  return ops;
}

support::Result<std::string> ReadWhole(FileOps& ops, const std::string& path) {
  return readUpTo(ops, path, SIZE_MAX);
}

support::Result<std::string> ReadHead(FileOps& ops, const std::string& path, size_t n) {
  return readUpTo(ops, path, n);
}

support::Status SyncFile(FileOps& ops, const std::string& path) {
  // Reading rights are enough: fsync flushes the file's data whichever descriptor wrote it.
  Fd fd(ops, ops.Open(path, O_RDONLY | O_CLOEXEC | kNoFollow, 0));
  if (fd.get() < 0) return support::Fail(openError(path, errno));
  if (ops.Fsync(fd.get()) != 0) return support::Fail(support::SysError("fsync", path, errno));
  return {};
}

// The file at from must be synced already. If only the directory sync fails, an error is returned
// although the rename has taken place.
support::Status RenameAndSyncDir(FileOps& ops, const std::string& from, const std::string& to,
                                 const std::string& dir) {
  if (ops.Rename(from, to) != 0) return support::Fail(support::SysError("rename", to, errno));
  return syncDir(ops, dir);
}

support::Status SyncAndRename(FileOps& ops, const std::string& from, const std::string& to,
                              const std::string& dir) {
  // Sync first: renaming earlier could leave the final name on contents that never reached the
  // disk.
  ORV_RETURN_IF_ERROR(SyncFile(ops, from));
  return RenameAndSyncDir(ops, from, to, dir);
}

WriteResult ReplaceFile(FileOps& ops, const std::string& dir, const std::string& name,
                        std::string_view text) {
  // The braces select the overload for pieces, which C++ prefers for a braced argument; a plain
  // text would call this function again.
  return ReplaceFile(ops, dir, name, {text});
}

WriteResult ReplaceFile(FileOps& ops, const std::string& dir, const std::string& name,
                        std::initializer_list<std::string_view> pieces) {
  // For dir "/data" and name "index" these are "/data/.index.tmp" and "/data/index". The temporary
  // name is fixed per target, so two calls for one name must not overlap.
  const std::string temp = dir + "/." + name + ".tmp";
  const std::string target = dir + "/" + name;
  // O_TRUNC lets a temporary file left by an interrupted run be used again from empty.
  Fd fd(ops, ops.Open(temp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | kNoFollow, 0666));
  if (fd.get() < 0) return {.Create = openError(temp, errno), .Write = {}};
  // The error passed in was built before this runs, so Close and Unlink cannot disturb its errno.
  // After the explicit close below, fd holds -1 and is not closed a second time.
  auto fail = [&](support::Error e) {
    if (fd.get() >= 0) ops.Close(fd.release());
    ops.Unlink(temp);
    return WriteResult{.Create = {}, .Write = std::move(e)};
  };
  for (std::string_view text : pieces) {
    if (auto s = writeAll(ops, fd.get(), text, temp); !s) return fail(s.error());
  }
  if (ops.Fsync(fd.get()) != 0) return fail(support::SysError("fsync", temp, errno));
  // Released before the result is known, since the descriptor must not be closed again even when
  // close reports an error.
  if (ops.Close(fd.release()) != 0) return fail(support::SysError("close", temp, errno));
  if (ops.Rename(temp, target) != 0) return fail(support::SysError("rename", target, errno));
  // Not through fail: the temporary name is gone after the rename, and the target already holds
  // the new text.
  if (auto s = syncDir(ops, dir); !s) return {.Create = {}, .Write = s.error()};
  return {};
}

support::Status AppendDurably(FileOps& ops, const std::string& path, const std::string& dir,
                              std::string_view bytes) {
  struct stat st {};
  // Asked before the open, because O_CREAT hides whether the file was new. If the query fails for
  // another reason, the only effect is one more directory sync.
  bool existed = ::lstat(path.c_str(), &st) == 0;
  Fd fd(ops, ops.Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | kNoFollow, 0666));
  if (fd.get() < 0) return support::Fail(openError(path, errno));
  // Nothing is rolled back: after a failure part of bytes may stand at the end of the file.
  ORV_RETURN_IF_ERROR(writeAll(ops, fd.get(), bytes, path));
  if (ops.Fsync(fd.get()) != 0) return support::Fail(support::SysError("fsync", path, errno));
  if (ops.Close(fd.release()) != 0) return support::Fail(support::SysError("close", path, errno));
  if (!existed) return syncDir(ops, dir);
  return {};
}

namespace {

// The names of relative, or nullopt when one is "", "." or "..".
std::optional<std::vector<std::string_view>> namesOf(std::string_view relative) {
  // The views point into the caller's text, which must outlive them. "a/b" and "a/b/" both give a,
  // b; "/a" and "a//b" hold an empty name and are refused; empty text gives no names.
  std::vector<std::string_view> names;
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return names;
}

support::Error symlinkRefused(const std::string& path) {
  return support::Error("refusing symbolic link " + path + ": not made by this program",
                        ErrSymlink());
}

// -1 with errno ENOSYS where the kernel has no openat2 (before 5.6) or a filter forbids it.
int openat2Beneath(int dirfd, const std::string& path, uint64_t flags) {
  // Zeroed because the kernel rejects a mode without a creating flag, and unset fields must be 0.
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == EPERM) errno = ENOSYS;  // a seccomp filter that does not know it
  return static_cast<int>(fd);
}

}  // namespace

const support::Error& ErrSymlink() {
  static const support::Error e("symbolic link below the storage root");
  return e;
}

PathParts SplitPath(std::string_view path) {
  auto slash = path.rfind('/');
  // Cases beyond a plain path: "/a" gives "/" and "a", and "a/b/" gives "a/b" and an empty name.
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

support::Result<UniqueFd> OpenDirBeneath(const std::string& root, std::string_view relative,
                                         bool create) {
  auto names = namesOf(relative);
  if (!names) return support::Fail("bad directory name " + std::string(relative));
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd dir(::open(root.c_str(), kDirFlags));
  if (!dir) return support::Fail(support::SysError("open", root, errno));
  std::string path = root;
  // openat2 makes no directories, so create takes the walk. With no names the loop is skipped too
  // and root's own descriptor is returned.
  if (!create && !names->empty()) {
    // One call where the kernel has it; on any failure the walk below tells which name failed.
    UniqueFd fd(openat2Beneath(dir.get(), std::string(relative), kDirFlags | O_NOFOLLOW));
    if (fd) return fd;
  }
  for (std::string_view n : *names) {
    const std::string name(n);
    path += "/" + name;
    const bool made = create && ::mkdirat(dir.get(), name.c_str(), 0755) == 0;
    // EEXIST is let through even though a file or a link may hold the name; the open below decides
    // that.
    if (create && !made && errno != EEXIST) {
      return support::Fail(support::SysError("mkdir", path, errno));
    }
    // Looked up from the descriptor of the level above, not from the path text, which serves only
    // the messages. Renaming a parent meanwhile cannot lead the walk elsewhere.
    UniqueFd next(::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next) {
      const int err = errno;
      struct stat st {};
      // With O_DIRECTORY as well as O_NOFOLLOW, Linux reports a link as ENOTDIR, the same as a
      // plain file, so the entry itself is queried to tell them apart.
      if (err == ELOOP ||
          (err == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode))) {
        return support::Fail(symlinkRefused(path));
      }
      return support::Fail(support::SysError("open", path, err));
    }
    // Under umask 077 mkdirat leaves 0700, and this restores 0755. Directories that were there
    // before keep their bits.
    if (made) ::fchmod(next.get(), 0755);  // exact bits whatever the umask
    dir = std::move(next);
  }
  return dir;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For a path that exists: 0 when it is a directory, ENOTDIR otherwise.
std::optional<int> statDirectory(const std::string& path) {
  // Any failed query gives nullopt, not just a missing path; MkdirAll then tries to create it and
  // reports what mkdir says.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

// Follows links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

support::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return support::Fail(support::SysError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // which.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return support::Fail(support::SysError("readdir", path, errno));
      break;
    }
    // Copied because the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {  // some file systems leave the type to lstat
      struct stat st {};
      // An entry that vanished in between is still listed, as not a directory.
      is_dir = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  // Order is by bytes, so "10" comes before "2".
  std::ranges::sort(entries, {}, &DirEntry::Name);
  return entries;
}

// Calls itself for the parent until it meets a directory that exists.
support::Status MkdirAll(const std::string& path) {
  if (auto err = statDirectory(path)) {
    if (*err == 0) return {};
    return support::Fail(support::SysError("mkdir", path, *err));
  }
  // Make the parents first, then this one; a component made meanwhile by another task is fine.
  if (auto slash = path.find_last_not_of('/'); slash != std::string::npos) {
    // Trailing slashes are skipped first: for "/a/b/" slash is 3 and parent_end 2, so the parent
    // is "/a". For "/a" parent_end is 0 and the recursion stops.
    auto parent_end = path.find_last_of('/', slash);
    if (parent_end != std::string::npos && parent_end > 0) {
      ORV_RETURN_IF_ERROR(MkdirAll(path.substr(0, parent_end)));
    }
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // EEXIST also comes for a plain file, hence the second look; err was saved because that look
    // may change errno.
    if (err == EEXIST && isDirectory(path)) return {};
    return support::Fail(support::SysError("mkdir", path, err));
  }
  ::chmod(path.c_str(), 0755);  // exact bits whatever the umask
  return {};
}

}  // namespace support
