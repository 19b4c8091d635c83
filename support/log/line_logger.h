// The plain line logger: "YYYY/MM/DD HH:MM:SS " then the operands in their default text form,
// joined by exactly one blank (even after an operand that already ends in one), one write per
// line to standard error, lines serialised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/clock.h"

namespace support::log {

class LineLogger {
 public:
  // fd is where lines go; clock gives the date and time prefix.
  LineLogger(int fd, Clock& clock) : fd_(fd), clock_(clock) {}

  template <typename... Args>
  void Println(const Args&... args) {
    std::vector<std::string> parts{fmt::format("{}", args)...};
    WriteLine(parts);
  }

  void WriteLine(const std::vector<std::string>& operands);

 private:
  int fd_;
  Clock& clock_;
};

// The process-wide plain line logger on standard error.
LineLogger& Std();

// Shorthand for Std().Println(...).
template <typename... Args>
void Println(const Args&... args) {
  Std().Println(args...);
}

}  // namespace support::log
