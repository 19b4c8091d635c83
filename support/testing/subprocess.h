// Test-only helpers for running real programs: a child process owned by an object that kills
// and reaps it, and bounded waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace support::test {

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> Argv;
    // Variables to set (or, with an empty optional, to remove) on top of this environment.
    std::map<std::string, std::optional<std::string>> Env;
    std::string StdoutPath = "/dev/null";
    std::string StderrPath = "/dev/null";
  };

  static support::Result<Subprocess> Start(const Options& options);

  Subprocess(Subprocess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Subprocess& operator=(Subprocess&&) = delete;
  ~Subprocess() { Kill(); }

  pid_t pid() const { return pid_; }
  // The exit status if the child ends within timeout (-signal when a signal ended it).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after a grace period; reaps the child. Safe to call twice.
  void Kill();

 private:
  explicit Subprocess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Polls cond every 20 ms until it holds or timeout passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);

// A new empty directory under the system's temp directory, removed by the caller.
std::string MakeTempDir(const std::string& prefix);

// A TCP port that was free on every address a moment ago, for a program under test to listen
// on; 0 when none could be had.
int FreePort();

}  // namespace support::test
