#include "writer/internal/ingest/session/backoff.h"

#include <algorithm>

namespace writer::ingest::session {

support::Clock::Duration Backoff::Failed(const BackoffSteps& steps) {
  std::lock_guard lock(mu_);
  auto wait = next_.value_or(steps.First);
  next_ = std::min<support::Clock::Duration>(wait * 2, steps.Max);
  return wait;
}

support::Clock::Duration Backoff::Ended(support::Clock::Duration played,
                                        const BackoffSteps& steps) {
  if (played >= steps.Healthy) {
    std::lock_guard lock(mu_);
    next_.reset();
  }
  return Failed(steps);
}

}  // namespace writer::ingest::session
