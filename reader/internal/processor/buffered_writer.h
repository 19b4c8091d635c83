// A fixed-size buffer in front of a file descriptor, as the transport stream sink: small
// writes are gathered, a write larger than the free room goes out in big pieces. The first
// failure is kept: every later write and Flush return it, so no error is lost. The default size
// makes a minute of 1080p a few dozen writes instead of one or more per access unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/mpegts/writer.h"
#include "support/error.h"

namespace reader::processor {

class BufferedWriter : public mpegts::Sink {
 public:
  static constexpr size_t kDefaultSize = 1 << 20;

  // path is only used in error texts; fd stays owned by the caller.
  BufferedWriter(int fd, std::string path, size_t size = kDefaultSize);

  support::Status Write(std::span<const uint8_t> data) override;
  support::Status Flush();
  const std::optional<support::Error>& FirstError() const { return err_; }
  // Bytes taken by Write so far, whether or not they have reached the file yet.
  uint64_t Taken() const { return taken_; }

 private:
  support::Status writeOut(std::span<const uint8_t> data);

  int fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t taken_ = 0;
  std::optional<support::Error> err_;
};

}  // namespace reader::processor
