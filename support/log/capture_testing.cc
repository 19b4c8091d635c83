/*
 * Keeps written records in memory and gives them back whole, joined or split. Records and Count
 * take no lock themselves: they work on the copy Lines returns, and locking mu_ around that call
 * would deadlock.
 */
#include "support/log/capture_testing.h"

#include <sstream>

namespace support::log::test {

support::Status CaptureSink::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(record);
  if (failing_) return support::Fail("disk full");
  return {};
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CaptureSink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

std::vector<CapturedRecord> CaptureSink::Records() const {
  std::vector<CapturedRecord> out;
  for (const auto& line : Lines()) {
    std::vector<std::string> parts;
    // Drops the line feed so that it does not end up in the last part; an empty line has none, and
    // size() - 1 would wrap.
    std::stringstream in(line.substr(0, line.empty() ? 0 : line.size() - 1));
    for (std::string p; std::getline(in, p, '\t');) parts.push_back(p);
    // A record without fields has four parts; the fifth becomes "".
    parts.resize(5);
    out.push_back({parts[1], parts[2], parts[3], parts[4]});
  }
  return out;
}

int CaptureSink::Count(std::string_view message) const {
  int n = 0;
  for (const auto& r : Records()) n += r.Message == message;
  return n;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void CaptureSink::SetFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

LoggerPtr CaptureLogger(const std::shared_ptr<CaptureSink>& sink) {
  return std::make_shared<Logger>(std::vector<std::shared_ptr<Sink>>{sink});
}

}  // namespace support::log::test
