#include "writer/internal/ingest/session/backoff.h"

#include <optional>

#include <gtest/gtest.h>

namespace writer::ingest::session {
namespace {

using namespace std::chrono;

// Each step: how the attempt went (failed before playing, or played for so long) and the wait
// that follows it.
TEST(BackoffTest, DoublesToTheCeilingAndStartsAgainAfterAHealthySession) {
  struct Step {
    const char* What;
    std::optional<seconds> Played;  // nullopt: failed before PLAY
    milliseconds Want;
  } steps[] = {
      {"first failure: at once", std::nullopt, 500ms},
      {"then doubling", std::nullopt, 1s},
      {"a short session does not reset", seconds{5}, 2s},
      {"", std::nullopt, 4s},
      {"", std::nullopt, 8s},
      {"", std::nullopt, 16s},
      {"the ceiling", std::nullopt, 30s},
      {"and stays there", seconds{59}, 30s},
      {"a minute of play: at once again", seconds{60}, 500ms},
      {"", std::nullopt, 1s},
  };
  Backoff b;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.What);
    auto got = s.Played ? b.Ended(*s.Played, {}) : b.Failed({});
    EXPECT_EQ(duration_cast<milliseconds>(got), s.Want);
  }
}

}  // namespace
}  // namespace writer::ingest::session
