// One recording session of one camera, and the chain of attempts around it: the address
// fallback after a failed DESCRIBE and the restart after the client ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "media/rtsp/client.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log/logger.h"
#include "writer/internal/config/config.h"
#include "writer/internal/ingest/session/backoff.h"
#include "writer/internal/ingest/session/runtime.h"

namespace writer::ingest::session {

// A camera while the process serves it: its record, and what its sessions learn for the
// sessions after them.
struct CameraState {
  explicit CameraState(config::Camera c) : Camera(std::move(c)) {}
  const config::Camera Camera;
  std::atomic<bool> MovedToTCP{false};  // it left UDP for the rest of the run
  Backoff Waits;                        // between its attempts
  // A failure before PLAY is said once per run of the same one; true when text is new.
  bool FirstOfRun(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::exchange(lastFailure_, text) != text;
  }
  void Played() {
    std::lock_guard lock(mu_);
    lastFailure_.clear();
  }

  // Ends the camera for good: its playing session is closed, no attempt starts any more, and
  // stopped runs once (on some task) when the last of its chains is gone, its files closed.
  void Stop(std::function<void()> stopped);
  bool Stopping() const { return stopping_.load(); }
  // The playing session's way to be closed by Stop; cleared before the session goes (waiting
  // for a close under way), so Stop never reaches a session that has gone.
  void SetCancel(std::function<void()> cancel);
  // Chains and pending restarts hold the camera while they exist.
  void Hold();
  void Let();

 private:
  std::mutex mu_;  // guards lastFailure_
  std::string lastFailure_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;  // guards the three below; held while a cancel runs
  std::function<void()> cancel_, stopped_;
  int holders_ = 0;
};
using CameraPtr = std::shared_ptr<CameraState>;

// The share of lost packets above which a camera of transport auto leaves UDP.
inline constexpr double kMaxUDPLoss = 0.005;

// The resolution label: the value of the first "a=x-dimensions:" line with commas turned into
// hyphens, or "resolution". The label names a directory, so it never holds "/" or control
// characters and is never ".", ".." or longer than kMaxResolutionLabel.
inline constexpr size_t kMaxResolutionLabel = 64;
std::string findResolution(std::string_view body);

// Serves camera at link (its address or the alternative) until its RTSP client ends, with the
// surroundings of rt; the storage root is rt's.
support::Status rtsp(Runtime& rt, const CameraPtr& camera, int period, const std::string& link,
                     int64_t number);
// The same without a task waiting: returns at once, and done gets what rtsp would return, on
// one of rt's workers. The chain holds no thread while it waits or plays.
void startRTSP(Runtime& rt, const CameraPtr& camera, int period, const std::string& link,
               int64_t number, std::function<void(support::Status)> done);

}  // namespace writer::ingest::session
