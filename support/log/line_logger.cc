#include "support/log/line_logger.h"

#include <cerrno>
#include <mutex>

#include "support/io.h"
#include "support/log/utf8.h"

namespace support::log {
namespace {

// "YYYY/MM/DD HH:MM:SS ": what two lines that repeat may differ in.
constexpr size_t kPrefixSize = 20;

std::mutex& LineMutex() {
  static std::mutex mu;  // serialises lines of every LineLogger
  return mu;
}

// A line break or control character from outside would cut the line or fake another one,
// and bytes that are not UTF-8 garble the terminal: they are written as escapes.
void AppendEscaped(std::string& line, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    Utf8Char ch = DecodeUtf8(s, i);
    if (ch.Size == 0) {
      line += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (ch.Code == '\n') {
      line += "\\n";
    } else if (ch.Code == '\r') {
      line += "\\r";
    } else if (ch.Code != '\t' && IsControl(ch.Code)) {
      line += fmt::format("\\u{:04x}", ch.Code);
      i += ch.Size - 1;
    } else {
      line.append(s.substr(i, ch.Size));
      i += ch.Size - 1;
    }
  }
}

}  // namespace

void LineLogger::WriteLine(const std::vector<std::string>& operands) {
  std::tm tm = LocalTime(clock_.Now());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) line += ' ';
    AppendEscaped(line, operands[i]);
  }
  line += '\n';
  bool schedule = false;
  {
    std::lock_guard gate(mu_);
    RepeatGate::Verdict v = gate_.Admit(line.substr(kPrefixSize), line, clock_.Now());
    if (v.Tell) {
      std::lock_guard lock(LineMutex());
      // Nowhere left to report a failure to.
      (void)support::WriteAll(fd_, v.Repeated == 0 ? line : WithRepeatCount(line, v.Repeated),
                              "standard error");
    }
    schedule = !v.Tell;
  }
  if (schedule) ScheduleRepeats(this);
}

bool LineLogger::TellDue() {
  std::lock_guard gate(mu_);
  for (const auto& d : gate_.TakeDue(clock_.Now())) {
    std::lock_guard lock(LineMutex());
    (void)support::WriteAll(fd_, WithRepeatCount(d.Line, d.Repeated), "standard error");
  }
  return gate_.HasWithheld();
}

LineLogger::~LineLogger() {
  ForgetRepeats(this);
  std::lock_guard gate(mu_);
  for (const auto& d : gate_.TakeDue(Clock::TimePoint::max())) {
    std::lock_guard lock(LineMutex());
    (void)support::WriteAll(fd_, WithRepeatCount(d.Line, d.Repeated), "standard error");
  }
}

LineLogger& Std() {
  static LineLogger logger(STDERR_FILENO, SystemClock());
  return logger;
}

}  // namespace support::log
