// One recording session of one camera, and the chain of attempts around it: the address
// fallback after a failed DESCRIBE and the restart after the client ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "media/rtsp/client.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/event/loop.h"
#include "support/log/logger.h"
#include "support/writeq/queue.h"
#include "writer/internal/config/config.h"

namespace writer::ingest::rtsp {

// What sessions take from their surroundings; the programs keep the defaults, tests shorten the
// waits and catch the restart tasks.
struct SessionEnv {
  support::Clock* Clock = &support::SystemClock();
  std::chrono::milliseconds RestartDelay;
  std::chrono::milliseconds EndPause{1000};
  // Pause between two attempts of a fallback chain: doubles from the first to the last value.
  std::chrono::milliseconds FallbackPauseFirst{1000};
  std::chrono::milliseconds FallbackPauseMax{40000};
  ::rtsp::ClientSettings Client;
  // A camera of transport auto on UDP that loses more than kMaxUDPLoss of its packets over this
  // window moves to TCP at its next file rotation.
  std::chrono::milliseconds LossWindow{10000};
  // Calls next once d has passed: every wait of a session (the period boundary, the pauses,
  // the restart) goes through here. next only hands the work on (to ControlWorkers), so it may
  // run anywhere. By default a timer of the network loop; tests pass the time on their clock.
  std::function<void(support::Clock::Duration d, std::function<void()> next)> Wait;
  // Starts the restart task of a session that ended, whose next session takes number; by
  // default the task runs RestartDelay later, through Wait. The task only starts the chain.
  std::function<void(int64_t number, std::function<void()> task)> Spawn;
  // Where recordings hand their writes; by default DiskQueue(), nullptr writes on the
  // receiving task.
  support::writeq::Pool* DiskQueue;
  // Where recordings receive their packets once playing; by default NetworkLoop(), nullptr on
  // tasks of each client's own.
  support::event::Loop* NetworkLoop;

  SessionEnv();
};

// The environment every session uses. Set it up before the first session starts.
SessionEnv& Env();

// The process's write-behind pool for segment files: two writer threads for every camera; per
// camera at most 32 MiB waiting (a minute of a 4 Mbit/s stream), 1 GiB in all; records joined
// into writes of up to 256 KiB, none waiting more than a second (what a crash can lose more).
support::writeq::Pool& DiskQueue();

// The process's event loop for the reception of every recording: one thread, waking at most
// every 20 ms under load.
support::event::Loop& NetworkLoop();

// The threads the blocking steps of every session run on (connect, DESCRIBE, SETUP, PLAY, the
// end of a session), started as needed up to kControlThreads; more steps than that wait their
// turn, those of cameras that answer first. A session occupies one only while a step of it
// runs.
inline constexpr int kControlThreads = 32;
support::event::Workers& ControlWorkers();

// The share of lost packets above which a camera of transport auto leaves UDP.
inline constexpr double kMaxUDPLoss = 0.005;

// The cameras file's choices, by address (an address and its alternative share them); a camera
// not named here takes the defaults. Set before the first session starts.
void SetCameraConfigs(const config::CameraMap& cameras);

// The resolution label: the value of the first "a=x-dimensions:" line with commas turned into
// hyphens, or "resolution". The label names a directory, so it never holds "/" or control
// characters and is never ".", ".." or longer than kMaxResolutionLabel.
inline constexpr size_t kMaxResolutionLabel = 64;
std::string findResolution(std::string_view body);

// How long until the next whole multiple of period seconds on the clock's time scale, said in
// the log and on the progress lines; the session waits that long before it starts recording.
support::Clock::Duration periodWait(int period, const support::log::LoggerPtr& log,
                                    support::Clock& clock);

// Serves the camera of the cameras-file entry label at link until its RTSP client ends (Env()
// gives the surroundings).
support::Status rtsp(std::string_view dir, int period, const std::string& link, int64_t number,
                     const std::string& label = {});
// The same without a task waiting: returns at once, and done gets what rtsp would return, on
// one of ControlWorkers. The chain holds no thread while it waits or plays.
void startRTSP(std::string_view dir, int period, const std::string& link, int64_t number,
               const std::string& label, std::function<void(support::Status)> done);

}  // namespace writer::ingest::rtsp
