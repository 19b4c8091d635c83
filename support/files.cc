#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support {
namespace {

// Closes on scope exit unless released.
class Fd {
 public:
  Fd(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ops_.Close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  FileOps& ops_;
  int fd_;
};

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
  Fd fd(ops, ops.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return support::Fail(support::SysError("open", dir, errno));
  if (ops.Fsync(fd.get()) != 0) return support::Fail(support::SysError("fsync", dir, errno));
  return {};
}

support::Result<std::string> readUpTo(FileOps& ops, const std::string& path, size_t limit) {
  Fd fd(ops, ops.Open(path, O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return support::Fail(support::SysError("open", path, errno));
  std::string out;
  char buf[64 << 10];
  while (out.size() < limit) {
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
  Fd fd(ops, ops.Open(path, O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return support::Fail(support::SysError("open", path, errno));
  if (ops.Fsync(fd.get()) != 0) return support::Fail(support::SysError("fsync", path, errno));
  return {};
}

support::Status RenameAndSyncDir(FileOps& ops, const std::string& from, const std::string& to,
                                 const std::string& dir) {
  if (ops.Rename(from, to) != 0) return support::Fail(support::SysError("rename", to, errno));
  return syncDir(ops, dir);
}

support::Status SyncAndRename(FileOps& ops, const std::string& from, const std::string& to,
                              const std::string& dir) {
  ORV_RETURN_IF_ERROR(SyncFile(ops, from));
  return RenameAndSyncDir(ops, from, to, dir);
}

WriteResult ReplaceFile(FileOps& ops, const std::string& dir, const std::string& name,
                        std::string_view text) {
  return ReplaceFile(ops, dir, name, {text});
}

WriteResult ReplaceFile(FileOps& ops, const std::string& dir, const std::string& name,
                        std::initializer_list<std::string_view> pieces) {
  const std::string temp = dir + "/." + name + ".tmp";
  const std::string target = dir + "/" + name;
  Fd fd(ops, ops.Open(temp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return {.Create = support::SysError("open", temp, errno), .Write = {}};
  auto fail = [&](support::Error e) {
    if (fd.get() >= 0) ops.Close(fd.release());
    ops.Unlink(temp);
    return WriteResult{.Create = {}, .Write = std::move(e)};
  };
  for (std::string_view text : pieces) {
    if (auto s = writeAll(ops, fd.get(), text, temp); !s) return fail(s.error());
  }
  if (ops.Fsync(fd.get()) != 0) return fail(support::SysError("fsync", temp, errno));
  if (ops.Close(fd.release()) != 0) return fail(support::SysError("close", temp, errno));
  if (ops.Rename(temp, target) != 0) return fail(support::SysError("rename", target, errno));
  if (auto s = syncDir(ops, dir); !s) return {.Create = {}, .Write = s.error()};
  return {};
}

support::Status AppendDurably(FileOps& ops, const std::string& path, const std::string& dir,
                              std::string_view bytes) {
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  Fd fd(ops, ops.Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return support::Fail(support::SysError("open", path, errno));
  ORV_RETURN_IF_ERROR(writeAll(ops, fd.get(), bytes, path));
  if (ops.Fsync(fd.get()) != 0) return support::Fail(support::SysError("fsync", path, errno));
  if (ops.Close(fd.release()) != 0) return support::Fail(support::SysError("close", path, errno));
  if (!existed) return syncDir(ops, dir);
  return {};
}

}  // namespace support
