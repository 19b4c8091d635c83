// The waits between the attempts of one camera: at once at first, then doubling to a ceiling,
// and at once again after a session that played long enough to count as healthy.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "support/clock.h"

namespace writer::ingest::session {

struct BackoffSteps {
  std::chrono::milliseconds First{500};
  std::chrono::milliseconds Max{30000};
  // A session that played this long starts the steps again from First.
  std::chrono::milliseconds Healthy{60000};
};

// Where one camera is in the steps. Safe from any task.
class Backoff {
 public:
  // The wait before the next attempt, after one that failed before it played.
  support::Clock::Duration Failed(const BackoffSteps& steps);
  // The same after a session that played for played.
  support::Clock::Duration Ended(support::Clock::Duration played, const BackoffSteps& steps);

 private:
  std::mutex mu_;                                 // guards next_
  std::optional<support::Clock::Duration> next_;  // none: the first step
};

}  // namespace writer::ingest::session
