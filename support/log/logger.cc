/*
 * Turns a log call into one line of text and hands it to the sinks. Field factories convert values
 * to text up front; Logger::Write then has Encode build the record once and passes the same string
 * to each sink in turn. A sink's failure is reported on the error descriptor and does not end the
 * loop.
 */
#include "support/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "support/io.h"
#include "support/log/utf8.h"

namespace support::log {
namespace {

constexpr std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  return "INFO";
}

// Bytes that are not UTF-8 become U+FFFD, so a record stays valid JSON whatever a value holds.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Utf8Char ch = DecodeUtf8(s, i);
      // Size 0 means no well-formed character starts here. Only this one byte is replaced and
      // decoding resumes at the next, so a cut "\xe2\x82" gives two U+FFFD.
      if (ch.Size == 0) {
        out += "\\ufffd";
      } else {
        out.append(s.substr(i, ch.Size));
        // The loop's own ++i steps over the remaining byte.
        i += ch.Size - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// "dir/file.cc" of a compiler-given path.
std::string_view ShortCaller(std::string_view path) {
  auto last = path.rfind('/');
  // With the only slash at 0, last - 1 would wrap around. Otherwise "/src/log/logger.cc" gives
  // "log/logger.cc", and a path with a single slash is returned whole.
  if (last == std::string_view::npos || last == 0) return path;
  auto prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

std::string RecordTime(Clock::TimePoint t) {
  using namespace std::chrono;
  std::tm tm = LocalTime(t);
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign for times before 1970: -1250 ms gives -250, which becomes 750.
  if (ms < 0) ms += 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes both come out positive: -19800 s becomes
  // "-0530".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
}

class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  support::Status Write(std::string_view record) override {
    return WriteAll(fd_, record, fmt::format("fd {}", fd_));
  }

 private:
  int fd_;
};

}  // namespace

Field Field::Text(std::string key, std::string value) {
  return Field(Kind::kText, std::move(key), std::move(value));
}

Field Field::Err(const support::Error& error) { return Field(Kind::kError, "error", error.Text()); }

// An absent error becomes a kNone field, which Encode skips, so callers can pass an optional
// without testing it.
Field Field::Err(const std::optional<support::Error>& error) {
  if (!error) return Field(Kind::kNone, "error", "");
  return Err(*error);
}

Field Field::Seconds(std::string key, std::chrono::nanoseconds d) {
  // Shortest fixed-point text that reads back to the same double: 42.128456789, 42, 0.5.
  double secs = static_cast<double>(d.count()) / 1e9;
  char buf[64];
  // Fixed format keeps 1 ns as 0.000000001 rather than 1e-09. The buffer is large enough, as a
  // nanosecond count in 64 bits has at most ten digits before the point.
  auto res = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  return Field(Kind::kDuration, std::move(key), std::string(buf, res.ptr));
}

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

Logger::Logger(std::vector<std::shared_ptr<Sink>> sinks, Clock& clock, int error_fd)
    : sinks_(std::move(sinks)), clock_(clock), error_fd_(error_fd) {}

std::string Logger::Encode(Level level, std::string_view msg, Fields fields, const Loc& loc) const {
  std::string out = RecordTime(clock_.Now());
  out += '\t';
  out += LevelName(level);
  out += '\t';
  out += ShortCaller(loc.file_name());
  out += ':';
  out += std::to_string(loc.line());
  out += '\t';
  out += msg;
  bool first = true;
  for (const Field& f : fields) {
    if (f.kind() == Field::Kind::kNone) continue;
    // The first field actually written opens the brace, so a record whose fields are all kNone
    // ends after the message, without "{}".
    out += first ? "\t{" : ", ";
    first = false;
    AppendJsonString(out, f.key());
    out += ": ";
    // A duration is already a JSON number and goes in unquoted.
    if (f.kind() == Field::Kind::kDuration) {
      out += f.text();
    } else {
      AppendJsonString(out, f.text());
    }
  }
  if (!first) out += '}';
  out += '\n';
  return out;
}

void Logger::Write(Level level, std::string_view msg, Fields fields, const Loc& loc) {
  std::string record = Encode(level, msg, fields, loc);
  for (const auto& sink : sinks_) {
    if (auto st = sink->Write(record); !st) {
      (void)WriteAll(
          error_fd_,
          fmt::format("{} write error: {}\n", RecordTime(clock_.Now()), st.error().Text()),
          "standard error");
    }
  }
}

void Logger::Fatal(std::string_view msg, Fields fields, Loc loc) {
  Write(Level::kFatal, msg, fields, loc);
  // _Exit runs no static destructors or atexit handlers, which other threads could still depend
  // on. Write has returned by now, so each sink has been offered the record.
  std::_Exit(1);
}

LoggerPtr Discard() {
  // With no sinks, Write still encodes the record and then has nowhere to send it.
  static LoggerPtr discard = std::make_shared<Logger>(std::vector<std::shared_ptr<Sink>>{});
  return discard;
}

}  // namespace support::log
