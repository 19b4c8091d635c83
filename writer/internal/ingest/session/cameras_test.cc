#include "writer/internal/ingest/session/cameras.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "support/log/logger.h"

namespace writer::ingest::session {
namespace {

// Sessions that run until their camera is stopped; a stopped one closes its files only when
// the test lets it (Finish), as a real one does after its TEARDOWN.
class Sessions {
 public:
  SessionStart Start() {
    return [this](const CameraPtr& camera, int, const std::string& link, int64_t,
                  std::function<void(support::Status)>) {
      camera->Hold();
      {
        std::lock_guard lock(mu_);
        started_.push_back(camera->Camera.Label + "=" + camera->Camera.NameAt(link) + "@" + link);
        running_[camera->Camera.Label] = camera;
      }
      // Outside mu_: a stop calls the cancel under the camera's lock, and the cancel takes mu_.
      // Weakly: the camera holds its cancel, which must not hold the camera.
      camera->SetCancel([this, weak = std::weak_ptr<CameraState>(camera)] {
        auto camera = weak.lock();
        if (!camera) return;
        std::lock_guard lock(mu_);
        closing_.push_back(std::move(camera));
      });
    };
  }
  // Lets every stopped session close its files.
  void Finish() {
    std::deque<CameraPtr> closing;
    {
      std::lock_guard lock(mu_);
      closing.swap(closing_);
    }
    for (auto& c : closing) {
      {
        std::lock_guard lock(mu_);
        stopped_.push_back(c->Camera.Label);
      }
      c->Let();
    }
  }
  // What started and stopped since the last look.
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return std::exchange(started_, {});
  }
  std::vector<std::string> Stopped() {
    Finish();
    std::lock_guard lock(mu_);
    return std::exchange(stopped_, {});
  }
  size_t Closing() {
    std::lock_guard lock(mu_);
    return closing_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_, stopped_;
  std::deque<CameraPtr> closing_;
  std::map<std::string, CameraPtr> running_;
};

using Labels = std::vector<std::string>;

config::CameraMap Map(std::initializer_list<std::pair<const char*, const char*>> entries) {
  config::CameraMap m;
  for (auto [label, url] : entries) m.emplace(label, config::CameraConfig(url));
  return m;
}

TEST(CameraSet, AppliesOnlyTheDifference) {
  Sessions s;
  CameraSet set(s.Start(), support::log::Discard());
  set.Apply(Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h/b"}, {"c", "rtsp://h/c"}}));
  EXPECT_EQ(s.Started(), (Labels{"a=a@rtsp://h/a", "b=b@rtsp://h/b", "c=c@rtsp://h/c"}));

  struct Step {
    const char* Name;
    config::CameraMap Cameras;
    Labels Stopped, Started;
  } steps[] = {
      {"same file", Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h/b"}, {"c", "rtsp://h/c"}}), {}, {}},
      {"add d",
       Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h/b"}, {"c", "rtsp://h/c"}, {"d", "rtsp://h/d"}}),
       {},
       {"d=d@rtsp://h/d"}},
      {"remove c", Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h/b"}, {"d", "rtsp://h/d"}}), {"c"}, {}},
      // A changed address: the old session closes its files before the new one starts.
      {"change b",
       Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h2/b"}, {"d", "rtsp://h/d"}}),
       {"b"},
       {"b=b@rtsp://h2/b"}},
      // A new label on a removed camera's address takes its name once it has stopped.
      {"rename d to e",
       Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h2/b"}, {"e", "rtsp://h/d"}}),
       {"d"},
       {"e=d@rtsp://h/d"}},
      // A new camera whose name meets a running one takes the more distinct name the rule gives;
      // the running one keeps its own and is untouched.
      {"name taken",
       Map({{"a", "rtsp://h/a"},
            {"b", "rtsp://h2/b"},
            {"e", "rtsp://h/d"},
            {"f", "rtsp://other/a"}}),
       {},
       {"f=other-a@rtsp://other/a"}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.Name);
    set.Apply(step.Cameras);
    // Nothing waiting for a stop starts before the stop is through.
    if (!step.Stopped.empty()) {
      EXPECT_EQ(s.Closing(), step.Stopped.size());
      EXPECT_TRUE(s.Started().empty());
    }
    EXPECT_EQ(s.Stopped(), step.Stopped);
    EXPECT_EQ(s.Started(), step.Started);
  }
  // Twenty reloads of the same file touch nothing.
  for (int i = 0; i < 20; ++i) set.Apply(steps[5].Cameras);
  EXPECT_TRUE(s.Stopped().empty());
  EXPECT_TRUE(s.Started().empty());
  EXPECT_EQ(set.Running(), (std::set<std::string>{"a", "b", "e", "f"}));
}

TEST(CameraSet, InAClusterTheClusterStartsAndStops) {
  Sessions s;
  CameraSet set(s.Start(), support::log::Discard(), /*start=*/false);
  set.Apply(Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h/b"}}));
  EXPECT_TRUE(s.Started().empty());
  set.Start("b");
  set.Start("nope");
  EXPECT_EQ(s.Started(), (Labels{"b=b@rtsp://h/b"}));
  set.Stop("b");
  EXPECT_EQ(s.Stopped(), (Labels{"b"}));
  // A changed camera the cluster runs restarts; one it does not run stays off.
  set.Start("a");
  s.Started();
  set.Apply(Map({{"a", "rtsp://h/a2"}, {"b", "rtsp://h/b2"}}));
  EXPECT_EQ(s.Stopped(), (Labels{"a"}));
  EXPECT_EQ(s.Started(), (Labels{"a=a2@rtsp://h/a2"}));
}

TEST(CameraSet, StopAllWaitsForTheFilesWithinItsBound) {
  Sessions s;
  CameraSet set(s.Start(), support::log::Discard());
  set.Apply(Map({{"a", "rtsp://h/a"}, {"b", "rtsp://h/b"}}));
  EXPECT_FALSE(set.StopAll(std::chrono::milliseconds(50)));  // nobody closed yet
  s.Finish();
  EXPECT_TRUE(set.StopAll(std::chrono::milliseconds(50)));
  EXPECT_TRUE(set.Running().empty());
}

}  // namespace
}  // namespace writer::ingest::session
