/*
 * Writes whole buffers to a descriptor, and compares and trims short texts without copying them.
 */
#include "support/io.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace support {

Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO is reported; retrying instead could loop
    // forever.
    if (n <= 0) return Fail(SysError("write", name, n < 0 ? errno : EIO));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), name);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which bytes from 0x80 up become
    // where char is signed; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace support
