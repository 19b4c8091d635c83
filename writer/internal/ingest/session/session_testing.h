// Test-only: a fixture for running whole sessions on a runtime of the test's own, its storage
// root in a temporary directory (no pauses, waits slept on the test's clock, restart tasks
// recorded instead of run).
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing/subprocess.h"
#include "writer/internal/ingest/session/operator.h"
#include "writer/internal/ingest/session/rtsp.h"
#include "writer/internal/ingest/session/runtime.h"

namespace writer::ingest::session::test {

class SessionFixture : public testing::Test {
 protected:
  void SetUp() override {
    home_ = support::test::MakeTempDir("orv_session_");
    settings_.EndPause = std::chrono::milliseconds(0);
  }
  void TearDown() override {
    rt_.reset();
    std::filesystem::remove_all(home_);
  }

  // The runtime, made on first use from clock_ and settings_ as the test left them. Its waits
  // pass on that clock: at once on a manual one.
  Runtime& Rt() {
    if (!rt_) {
      rt_ = std::make_unique<Runtime>(*clock_, home_ + "/storage");
      rt_->Settings = settings_;
      rt_->Wait = [this](support::Clock::Duration d, std::function<void()> next) {
        clock_->SleepFor(d);
        next();
      };
      rt_->Spawn = [this](int64_t number, support::Clock::Duration, std::function<void()>) {
        std::lock_guard lock(mu_);
        restarts_.push_back(number);
      };
    }
    return *rt_;
  }

  // The runtime's clock from now on: one that moves only when told to.
  support::ManualClock& HandClock(support::Clock::TimePoint start) {
    hand_.emplace(start);
    clock_ = &*hand_;
    return *hand_;
  }

  // The records of the entries of a cameras file, named as the writer names them; Run finds
  // them by address. Without: a camera of the address alone.
  // A camera keeps what its sessions learn from one Run to the next, as a restart would.
  void SetCameras(const config::CameraMap& cameras) {
    cameras_.clear();
    for (auto& c : MakeCameras(cameras)) {
      std::string link = c.Address;
      cameras_[link] = std::make_shared<CameraState>(std::move(c));
    }
  }
  CameraPtr CameraOf(const std::string& link) {
    auto& camera = cameras_[link];
    if (!camera) camera = std::make_shared<CameraState>(MakeCamera("", {link}));
    return camera;
  }
  std::string CameraName(const std::string& link) { return CameraOf(link)->Camera.Name; }

  // Runs rtsp on a task; the future gives its result.
  std::future<support::Status> Run(const std::string& link, int period, int64_t number = -1) {
    CameraPtr camera = CameraOf(link);
    Runtime& rt = Rt();
    return std::async(std::launch::async,
                      [=, &rt] { return rtsp(rt, camera, period, link, number); });
  }
  // The numbers the restart tasks asked for so far.
  std::vector<int64_t> Restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  std::string Data() { return home_ + "/storage/data"; }
  std::string CameraDir(const std::string& name) { return Data() + "/" + name; }

  std::string home_;
  std::optional<support::ManualClock> hand_;
  support::Clock* clock_ = &support::SystemClock();
  SessionSettings settings_;
  std::map<std::string, CameraPtr> cameras_;  // by address
  std::unique_ptr<Runtime> rt_;
  std::mutex mu_;  // guards restarts_
  std::vector<int64_t> restarts_;
};

}  // namespace writer::ingest::session::test
