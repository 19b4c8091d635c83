// Test-only: a fixture for running whole sessions with HOME in a temporary directory and the
// session surroundings set for tests (no pauses, waits slept on the injected clock, restart
// tasks recorded instead of run).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing/subprocess.h"
#include "writer/internal/ingest/rtsp/rtsp.h"

namespace writer::ingest::rtsp::test {

class SessionFixture : public testing::Test {
 protected:
  void SetUp() override {
    home_ = support::test::MakeTempDir("orv_session_");
    const char* old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    saved_ = Env();
    Env().EndPause = std::chrono::milliseconds(0);
    Env().RestartDelay = std::chrono::milliseconds(0);
    // The waits pass on the clock of the test: at once on a manual one.
    Env().Wait = [](support::Clock::Duration d, std::function<void()> next) {
      Env().Clock->SleepFor(d);
      next();
    };
    Env().Spawn = [this](int64_t number, std::function<void()>) {
      std::lock_guard lock(mu_);
      restarts_.push_back(number);
    };
  }
  void TearDown() override {
    SetCameraConfigs({});
    Env() = saved_;
    setenv("HOME", oldHome_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  // Runs rtsp on a task; the future gives its result.
  std::future<support::Status> Run(const std::string& link, int period, int64_t number = -1) {
    return std::async(std::launch::async, [=] { return rtsp("storage", period, link, number); });
  }
  // The numbers the restart tasks asked for so far.
  std::vector<int64_t> Restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  std::string Data() { return home_ + "/storage/data"; }
  std::string CameraDir(const std::string& name) { return Data() + "/" + name; }

  std::string home_, oldHome_;
  SessionEnv saved_;
  std::mutex mu_;  // guards restarts_
  std::vector<int64_t> restarts_;
};

}  // namespace writer::ingest::rtsp::test
