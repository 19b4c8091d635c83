#include "support/log/line_logger.h"

#include <cerrno>
#include <mutex>

#include "support/io.h"

namespace support::log {
namespace {

std::mutex& LineMutex() {
  static std::mutex mu;  // serialises lines of every LineLogger
  return mu;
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
  (void)support::WriteAll(fd_, line, "standard error");  // nowhere left to report to
}

LineLogger& Std() {
  static LineLogger logger(STDERR_FILENO, SystemClock());
  return logger;
}

}  // namespace support::log
