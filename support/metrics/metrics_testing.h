// Test-only helpers for metrics: a loopback HTTP client, an outside check of the text format
// and a capture of what a call writes to standard error.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace support::metrics::test {

struct PromtoolResult {
  int Status = -1;     // exit status; -1 when promtool could not be run
  std::string Output;  // standard output and standard error together
};

struct HttpAnswer {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};

// One HTTP/1.1 request to 127.0.0.1:port over a fresh connection that it asks to close; every
// read and write waits 5 s at most. Failures are reported to GoogleTest.
HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& extra_headers = "");

// Runs "promtool check metrics" with text on its standard input.
PromtoolResult CheckWithPromtool(std::string_view text);

// Runs fn with standard error sent to a file and returns what was written there.
std::string CaptureStderr(const std::function<void()>& fn);

struct TakenPortRun {
  int Port = 0;
  std::string Err;  // what serve wrote to standard error
};

// Runs serve(port) while another endpoint holds that port.
TakenPortRun ServeOnTakenPort(const std::function<void(int)>& serve);

// Whether text is exactly one plain-logger line saying the bind at port failed as taken.
bool IsTakenPortLine(const std::string& text, int port);

}  // namespace support::metrics::test
