// What every camera of a process shares, made once by the program's main (and by each test, on a
// hand clock) and handed by reference to the operator, the chains of attempts, the sessions, their
// RTSP clients and recorders: the event loop, the worker pool with its lanes, the decode strands,
// the disk queue, the clock and the storage root. Nothing below reaches a process-wide pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "media/rtsp/client.h"
#include "support/clock.h"
#include "support/event/loop.h"
#include "support/event/strand.h"
#include "support/writeq/queue.h"
#include "writer/internal/config/config.h"
#include "writer/internal/ingest/session/backoff.h"
#include "writer/internal/live/directory.h"

namespace writer::ingest::session {

// The lanes of the runtime's workers, first served first: the steps of cameras that have
// answered (SETUP, PLAY, the end of a session, a transport move), then first attempts, then the
// attempts after a failure, which may wait long on servers that never answer and so are held to
// fewer threads.
enum Lane : size_t { kAnswered, kFirstAttempts, kRetries };

// The threads the blocking steps of every session run on, started as needed; more steps than
// that wait their turn. A session occupies one only while a step of it runs.
inline constexpr int kControlThreads = 32;

// How the sessions of a process behave; the programs keep the defaults, tests shorten the waits.
struct SessionSettings {
  std::chrono::milliseconds EndPause{1000};
  // The waits between the attempts of a camera: after a session that ended, after a failed
  // DESCRIBE (with the address fallback), SETUP or PLAY, or storage that could not be made.
  BackoffSteps Backoff;
  // The sessions' clients take these, with the runtime's loop, workers and clock.
  rtsp::ClientSettings Client;
  // A camera of transport auto on UDP that loses more than kMaxUDPLoss of its packets over this
  // window moves to TCP at its next file rotation.
  std::chrono::milliseconds LossWindow{10000};
};

struct RuntimeSizes {
  int ControlThreads = kControlThreads;
  // Decode threads of monitored sessions: one per core, at most 8, started as work needs them.
  int DecodeThreads = 0;  // 0: that default
  // The write-behind pool for segment files: two writer threads; per camera at most 32 MiB
  // waiting (a minute of a 4 Mbit/s stream), 1 GiB in all; records joined into writes of up to
  // 256 KiB, none waiting more than a second (what a crash can lose more).
  support::writeq::Limits Disk = DiskLimits();

  static support::writeq::Limits DiskLimits();
};

class Runtime {
 public:
  // root: the storage root (the data, logs and per-camera directories go below it).
  Runtime(support::Clock& clock, std::string root, RuntimeSizes sizes = {});
  // Stops the pools and the loop; every session must have ended.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  support::Clock& Clock() const { return clock_; }
  support::event::Loop& Loop() { return loop_; }
  support::event::Workers& Workers() { return workers_; }
  // Where the periodic duties of playing clients run (keep-alives wait for their answer).
  support::event::Workers& Duties() { return duties_; }
  // Where the breaks of recorders run (a new SETUP at a boundary): threads of their own, so that
  // a break never waits behind the control steps that may be closing its recorder.
  support::event::Workers& Breaks() { return breaks_; }
  support::event::StrandPool& Strands() { return strands_; }
  support::writeq::Pool& Disk() { return disk_; }
  const std::string& Root() const { return root_; }
  // The directory of the cameras' data below the root.
  std::string DataDir() const { return root_ + "/data"; }
  // The live views of the recording sessions.
  live::Directory& Live() { return live_; }

  SessionSettings Settings;
  // Calls next once d has passed: every wait of a session (the pauses, the restart) goes
  // through here. next only hands the work on to the workers, so it may run anywhere. By
  // default a timer of the loop; tests may pass the time on their clock.
  std::function<void(support::Clock::Duration d, std::function<void()> next)> Wait;
  // Starts the restart task of a session that ended, whose next session takes number; by
  // default the task runs delay later, through Wait. The task only starts the chain.
  std::function<void(int64_t number, support::Clock::Duration delay, std::function<void()> task)>
      Spawn;

 private:
  support::Clock& clock_;
  const std::string root_;
  // Declared in the order they may use one another: the loop outlives every pool.
  support::event::Loop loop_;
  support::event::Workers workers_;
  support::event::Workers duties_;
  support::event::Workers breaks_;
  support::event::StrandPool strands_;
  support::writeq::Pool disk_;
  live::Directory live_;
};

}  // namespace writer::ingest::session
