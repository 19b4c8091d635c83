#include "writer/pkg/storage/segment_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.h"
#include "support/io.h"

namespace writer::storage {

const support::Error& ErrFileExists() {
  static const support::Error e("file exists");
  return e;
}

support::Result<UniqueFd> CreateSegmentFile(const std::string& path) {
  const support::PathParts file = support::SplitPath(path);
  const support::PathParts res = support::SplitPath(file.Dir);
  const support::PathParts camera = support::SplitPath(res.Dir);
  const support::PathParts data = support::SplitPath(camera.Dir);
  auto dir =
      support::OpenDirBeneath(data.Dir, data.Name + "/" + camera.Name + "/" + res.Name, false);
  if (!dir) return support::Fail(dir.error());
  // Made under a hidden name, locked, then given its name: the reader never sees it unlocked.
  const std::string temp = "." + file.Name + ".new";
  UniqueFd fd(
      ::openat(dir->get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd && errno == EEXIST) {  // left by a crash between the two steps
    ::unlinkat(dir->get(), temp.c_str(), 0);
    fd = UniqueFd(::openat(dir->get(), temp.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (!fd) return support::Fail(support::SysError("open", file.Dir + "/" + temp, errno));
  auto drop = [&](int err) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    support::Error e = support::SysError("open", path, err);
    if (err == EEXIST) return support::Fail(support::Error(e.Text(), ErrFileExists()));
    return support::Fail(e);
  };
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return drop(errno);
  // Never over another file: a name already taken is EEXIST, as O_EXCL would say.
  if (::renameat2(dir->get(), temp.c_str(), dir->get(), file.Name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return drop(errno);
    // A file system without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
    if (::linkat(dir->get(), temp.c_str(), dir->get(), file.Name.c_str(), 0) != 0)
      return drop(errno);
    ::unlinkat(dir->get(), temp.c_str(), 0);
  }
  return fd;
}

support::Result<SegmentFile> SegmentFile::Create(const std::string& path) {
  auto fd = CreateSegmentFile(path);
  if (!fd) return support::Fail(fd.error());
  return SegmentFile(std::move(*fd), path);
}

support::Status SegmentFile::Write(std::span<const uint8_t> data) {
  if (buffered_) {
    pending_.insert(pending_.end(), data.begin(), data.end());
  } else {
    ORV_RETURN_IF_ERROR(support::WriteAll(fd_.get(), data, path_));
    written_ += static_cast<int64_t>(data.size());
  }
  size_ += static_cast<int64_t>(data.size());
  return {};
}

support::Status SegmentFile::WritePieces(std::span<const std::span<const uint8_t>> pieces) {
  if (!buffered_) return ByteSink::WritePieces(pieces);
  for (auto piece : pieces) ORV_RETURN_IF_ERROR(Write(piece));
  return {};
}

support::Status SegmentFile::cut(int64_t size) {
  if (::ftruncate(fd_.get(), size) != 0 || ::lseek(fd_.get(), size, SEEK_SET) < 0) {
    return support::Fail(support::SysError("truncate", path_, errno));
  }
  size_ = written_ = size;
  return {};
}

support::Status SegmentFile::Truncate(int64_t size) {
  if (size >= written_) {
    pending_.resize(static_cast<size_t>(size - written_));
    while (!ends_.empty() && ends_.back() > pending_.size()) ends_.pop_back();
    size_ = size;
    return {};
  }
  pending_.clear();
  ends_.clear();
  return cut(size);
}

bool SegmentFile::Flush(const std::function<void(const support::Error&)>& failed) {
  flushed_ = {};
  if (pending_.empty()) return true;
  bool ok = true;
  if (support::WriteAll(fd_.get(), pending_, path_)) {
    written_ += static_cast<int64_t>(pending_.size());
    flushed_ = {ends_.size(), static_cast<int64_t>(ends_.empty() ? 0 : ends_.back())};
  } else if (!cut(written_)) {
    ok = false;
  } else {
    size_t start = 0;
    for (size_t end : ends_) {
      std::span<const uint8_t> record(pending_.data() + start, end - start);
      start = end;
      if (auto st = support::WriteAll(fd_.get(), record, path_); !st) {
        failed(st.error());
        if (!cut(written_)) {
          ok = false;
          break;
        }
        continue;
      }
      written_ += static_cast<int64_t>(record.size());
      ++flushed_.Records;
      flushed_.Bytes += static_cast<int64_t>(record.size());
    }
  }
  pending_.clear();
  ends_.clear();
  size_ = written_;
  return ok;
}

}  // namespace writer::storage
