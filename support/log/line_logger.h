// The plain line logger: "YYYY/MM/DD HH:MM:SS " then the operands in their default text form,
// joined by exactly one blank (even after an operand that already ends in one), one write per
// line to standard error, lines serialised; repeats told once a second with their count.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/clock.h"
#include "support/log/repeat.h"

namespace support::log {

// A line repeated within a second is withheld and counted (support/log/repeat.h).
class LineLogger : public RepeatHolder {
 public:
  // fd is where lines go; clock gives the date and time prefix.
  LineLogger(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
  ~LineLogger() override;

  template <typename... Args>
  void Println(const Args&... args) {
    std::vector<std::string> parts{fmt::format("{}", args)...};
    WriteLine(parts);
  }

  void WriteLine(const std::vector<std::string>& operands);
  bool TellDue() override;

 private:
  int fd_;
  Clock& clock_;
  std::mutex mu_;  // guards gate_
  RepeatGate gate_;
};

// The process-wide plain line logger on standard error.
LineLogger& Std();

// Shorthand for Std().Println(...).
template <typename... Args>
void Println(const Args&... args) {
  Std().Println(args...);
}

}  // namespace support::log
