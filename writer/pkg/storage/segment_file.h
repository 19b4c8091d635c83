// The file a segment is written into while it is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "writer/pkg/storage/file.h"

namespace writer::storage {

// The error of SegmentFile::Create when the name is taken.
const support::Error& ErrFileExists();

// Creates the segment file path = <storage>/<data>/<camera>/<resolution>/<name> exclusively
// (read-write, bits 0666 less the umask), its directories opened beneath <storage> without
// following a symbolic link (a planted one fails with support::ErrSymlink()). The file is locked
// (flock, exclusive) before its name appears and stays locked until the descriptor is closed: the
// reader converts the newest file of a directory only once no writer holds that lock, which a crash
// releases too.
[[nodiscard]] support::Result<UniqueFd> CreateSegmentFile(const std::string& path);

// An open segment file that knows its length, so that a failed write can be cut off again.
// Once Buffered, writes collect in memory and reach the file in one write at Flush.
class SegmentFile : public ByteSink {
 public:
  // Creates path with CreateSegmentFile: exclusively and locked, never over another file.
  [[nodiscard]] static support::Result<SegmentFile> Create(const std::string& path);

  support::Status Write(std::span<const uint8_t> data) override;
  // Buffered, the pieces go into the buffer as they are, not joined first.
  support::Status WritePieces(std::span<const std::span<const uint8_t>> pieces) override;
  // Length including what the buffer holds.
  int64_t Size() const { return size_; }
  // Cuts the file (or its buffer) back to size bytes.
  [[nodiscard]] support::Status Truncate(int64_t size);
  const std::string& Path() const { return path_; }

  void Buffered() { buffered_ = true; }
  // The buffer ends a whole record here.
  void EndRecord() { ends_.push_back(pending_.size()); }
  // Writes the buffer. When that fails, the file is cut back and the records are written one by
  // one: failed(error) for each that could not be written, each cut off again. False when a cut
  // failed, so that the file's end is unknown.
  [[nodiscard]] bool Flush(const std::function<void(const support::Error&)>& failed);
  // What the last Flush wrote to the file: whole records and their bytes.
  struct Flushed {
    size_t Records = 0;
    int64_t Bytes = 0;
  };
  Flushed LastFlush() const { return flushed_; }

 private:
  SegmentFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  support::Status cut(int64_t size);

  UniqueFd fd_;
  std::string path_;
  int64_t size_ = 0;
  bool buffered_ = false;
  int64_t written_ = 0;           // bytes in the file; size_ less the buffer
  std::vector<uint8_t> pending_;  // the buffer
  std::vector<size_t> ends_;      // where its records end
  Flushed flushed_;
};

}  // namespace writer::storage
