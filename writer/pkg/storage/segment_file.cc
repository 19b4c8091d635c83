#include "writer/pkg/storage/segment_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/io.h"

namespace writer::storage {

const support::Error& ErrFileExists() {
  static const support::Error e("file exists");
  return e;
}

support::Result<SegmentFile> SegmentFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    support::Error e = support::SysError("open", path, errno);
    if (errno == EEXIST) return support::Fail(support::Error(e.Text(), ErrFileExists()));
    return support::Fail(e);
  }
  return SegmentFile(UniqueFd(fd), path);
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
  if (pending_.empty()) return true;
  bool ok = true;
  if (support::WriteAll(fd_.get(), pending_, path_)) {
    written_ += static_cast<int64_t>(pending_.size());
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
    }
  }
  pending_.clear();
  ends_.clear();
  size_ = written_;
  return ok;
}

}  // namespace writer::storage
