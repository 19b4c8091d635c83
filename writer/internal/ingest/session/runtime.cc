/*
 * Sizes the shared pools from RuntimeSizes and wires the default hooks, so that a restart passes
 * from Spawn through Wait to a loop timer.
 */
#include "writer/internal/ingest/session/runtime.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace writer::ingest::session {
namespace {

int decodeThreads(int asked) {
  if (asked > 0) return asked;
  // hardware_concurrency may give 0 when the count is unknown; the clamp makes that 1, and 16
  // cores give 8.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

}  // namespace

support::writeq::Limits RuntimeSizes::DiskLimits() {
  support::writeq::Limits l;
  l.StreamBytes = size_t{32} << 20;
  l.TotalBytes = size_t{1} << 30;
  l.BatchBytes = size_t{256} << 10;
  l.MaxDelay = std::chrono::milliseconds(1000);
  l.Threads = 2;
  return l;
}

// With 32 control threads the lanes get 32, 24 and 16, in the order of Lane.
Runtime::Runtime(support::Clock& clock, std::string root, RuntimeSizes sizes)
    : Wait([this](support::Clock::Duration d, std::function<void()> next) {
        // loop_ is constructed after this lambda, so Wait must not be called before the
        // constructor's initializers have run.
        loop_.After(d, std::move(next));
      }),
      Spawn([this](int64_t, support::Clock::Duration delay, std::function<void()> task) {
        // Looks Wait up at each call, so a replaced Wait also times the default restarts.
        Wait(delay, std::move(task));
      }),
      clock_(clock),
      root_(std::move(root)),
      workers_(sizes.ControlThreads,
               {sizes.ControlThreads, sizes.ControlThreads * 3 / 4, sizes.ControlThreads / 2}),
      duties_(rtsp::kDutyWorkers),
      breaks_(4),
      strands_(decodeThreads(sizes.DecodeThreads)),
      disk_(sizes.Disk) {}

Runtime::~Runtime() = default;

}  // namespace writer::ingest::session
