/*
 * Gathers writes in buf_ and passes them on through writeOut, which records a failure in err_ and
 * so blocks all later output. The owner must call Flush before closing the descriptor, as the last
 * bytes otherwise stay in the buffer.
 */
#include "reader/internal/processor/buffered_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/io.h"

namespace reader::processor {

BufferedWriter::BufferedWriter(int fd, std::string path, size_t size)
    : fd_(fd), path_(std::move(path)), buf_(size) {}

support::Status BufferedWriter::writeOut(std::span<const uint8_t> data) {
  if (auto st = support::WriteAll(fd_, data, path_); !st) {
    err_ = st.error();
    return st;
  }
  return {};
}

support::Status BufferedWriter::Write(std::span<const uint8_t> data) {
  if (err_) return support::Fail(*err_);
  taken_ += data.size();
  while (data.size() > buf_.size() - used_) {
    if (used_ == 0) {
      // Nothing buffered: hand whole buffers' worth straight to the file.
      size_t direct = data.size() - data.size() % buf_.size();
      // With the default size, 10000 bytes send 8192 directly and leave 1808 to buffer.
      ORV_RETURN_IF_ERROR(writeOut(data.first(direct)));
      data = data.subspan(direct);
      continue;
    }
    size_t room = buf_.size() - used_;
    std::memcpy(buf_.data() + used_, data.data(), room);
    used_ += room;
    data = data.subspan(room);
    ORV_RETURN_IF_ERROR(Flush());
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

support::Status BufferedWriter::Flush() {
  if (err_) return support::Fail(*err_);
  if (used_ == 0) return {};
  ORV_RETURN_IF_ERROR(writeOut(std::span(buf_).first(used_)));
  used_ = 0;
  return {};
}

}  // namespace reader::processor
