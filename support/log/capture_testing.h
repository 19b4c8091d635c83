// A log sink for tests: keeps every record, safe from many threads, and can be made to fail.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log/logger.h"

namespace support::log::test {

// One record split at its tabs: time, level, caller, message, fields ("" when absent).
struct CapturedRecord {
  std::string Level;
  std::string Caller;
  std::string Message;
  std::string Fields;
};

class CaptureSink : public Sink {
 public:
  support::Status Write(std::string_view record) override;

  // Every record as written, line feeds included.
  std::vector<std::string> Lines() const;
  // All records joined.
  std::string Text() const;
  std::vector<CapturedRecord> Records() const;
  // How many records have exactly this message.
  int Count(std::string_view message) const;
  // Forgets every record kept so far.
  void Clear();
  // From now on every write is kept and then reported as failed.
  void SetFailing(bool failing);

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::string> lines_;
  bool failing_ = false;
};

// A logger writing only to sink, on the system clock.
LoggerPtr CaptureLogger(const std::shared_ptr<CaptureSink>& sink);

}  // namespace support::log::test
