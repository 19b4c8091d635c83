#include "support/log/line_logger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace support::log {
namespace {

std::mutex& LineMutex() {
  static std::mutex mu;  // serialises lines of every LineLogger
  return mu;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LineLogger::WriteLine(const std::vector<std::string>& operands) {
  std::tm tm = LocalTime(clock_.Now());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) line += ' ';
    line += operands[i];
  }
  line += '\n';
  std::lock_guard lock(LineMutex());
  WriteAll(fd_, line);
}

LineLogger& Std() {
  static LineLogger logger(STDERR_FILENO, SystemClock());
  return logger;
}

}  // namespace support::log
