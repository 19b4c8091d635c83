// Structured logger: a record is one line of tab-separated elements
//   time (local, ms, zone offset)  LEVEL  dir/file.cc:line  message  [{"key": "value", ...}]
// handed whole to each sink in one write. Safe for use from many threads.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/error.h"

namespace support::log {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// One typed field of a record. An error field made from an absent error is left out.
class Field {
 public:
  enum class Kind { kText, kError, kDuration, kNone };

  static Field Text(std::string key, std::string value);
  static Field Err(const support::Error& error);
  static Field Err(const std::optional<support::Error>& error);
  static Field Seconds(std::string key, std::chrono::nanoseconds d);

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  const std::string& text() const { return text_; }

 private:
  Field(Kind kind, std::string key, std::string text)
      : kind_(kind), key_(std::move(key)), text_(std::move(text)) {}
  Kind kind_;
  std::string key_;
  std::string text_;  // value already in its printed form (JSON number for durations)
};

inline Field Text(std::string key, std::string value) {
  return Field::Text(std::move(key), std::move(value));
}
inline Field Err(const support::Error& e) { return Field::Err(e); }
inline Field Err(const std::optional<support::Error>& e) { return Field::Err(e); }
inline Field Seconds(std::string key, std::chrono::nanoseconds d) {
  return Field::Seconds(std::move(key), d);
}

// Where encoded records go. Write gets one whole record, line feed included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual support::Status Write(std::string_view record) = 0;
};

// A sink over a file descriptor the logger does not own (standard output).
std::shared_ptr<Sink> FdSink(int fd);

class Logger {
 public:
  using Fields = std::initializer_list<Field>;
  using Loc = std::source_location;

  // Records go to the sinks in order; a failed sink is reported on error_fd and the next sink
  // still gets the record.
  explicit Logger(std::vector<std::shared_ptr<Sink>> sinks, Clock& clock = SystemClock(),
                  int error_fd = 2);

  void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) {
    Write(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) {
    Write(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) {
    Write(Level::kError, msg, fields, loc);
  }
  // Writes the record, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Loc loc = Loc::current());

  void Write(Level level, std::string_view msg, Fields fields, const Loc& loc);

  // The exact line a record would be written as.
  std::string Encode(Level level, std::string_view msg, Fields fields, const Loc& loc) const;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
  Clock& clock_;
  int error_fd_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// A logger that drops every record, for code whose logger was never set.
LoggerPtr Discard();

}  // namespace support::log
