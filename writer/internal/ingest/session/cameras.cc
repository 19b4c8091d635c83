#include "writer/internal/ingest/session/cameras.h"

#include "support/log/line_logger.h"
#include "support/log/mask.h"
#include "writer/internal/ingest/session/names.h"
#include "writer/internal/log/log.h"
#include "writer/internal/metrics/camera_stats.h"
#include "writer/internal/metrics/metrics.h"

namespace writer::ingest::session {

using support::log::MaskPasswords;
using support::log::Text;

namespace {

double StoredSoFar(const config::Camera& c) {
  double n = metrics::Camera(c.Name)->UnitsStored();
  if (c.AlternativeName != c.Name) n += metrics::Camera(c.AlternativeName)->UnitsStored();
  return n;
}

// A name of label's that none of taken holds: the label itself, then numbered.
std::string FreeName(const std::string& label, const std::string& part,
                     const std::set<std::string>& taken) {
  std::string base = SafeName(part.empty() ? label : label + "-" + part);
  if (!taken.contains(base)) return base;
  for (int i = 2;; ++i) {
    std::string n = SafeName(base.substr(0, kMaxCameraName - 12) + "-" + std::to_string(i));
    if (!taken.contains(n)) return n;
  }
}

}  // namespace

CameraSet::CameraSet(SessionStart session, support::log::LoggerPtr log, bool start)
    : session_(std::move(session)), log_(std::move(log)), start_(start) {}

CameraSet::Changes CameraSet::Apply(const config::CameraMap& cameras) {
  Changes changes;
  std::vector<CameraPtr> stops;
  std::vector<std::string> starts;
  {
    std::lock_guard lock(mu_);
    // Names of the cameras that go on as they are: nobody else may take them.
    std::set<std::string> kept;
    for (const auto& [label, e] : entries_) {
      auto it = cameras.find(label);
      if (it != cameras.end() && it->second == e.Config) {
        kept.insert(e.Record.Name);
        kept.insert(e.Record.AlternativeName);
      }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (cameras.contains(it->first)) {
        ++it;
        continue;
      }
      changes.Removed.push_back(it->first);
      if (it->second.Running) stops.push_back(it->second.Running);
      it = entries_.erase(it);
    }
    for (config::Camera& c : MakeCameras(cameras)) {
      const config::CameraConfig& cfg = cameras.at(c.Label);
      auto it = entries_.find(c.Label);
      if (it != entries_.end() && it->second.Config == cfg) continue;  // untouched
      if (kept.contains(c.Name)) c.Name = FreeName(c.Label, "", kept);
      if (kept.contains(c.AlternativeName)) {
        c.AlternativeName = c.Alternative == c.Address
                                ? c.Name
                                : FreeName(c.Label, LastPartURI(c.Alternative), kept);
      }
      kept.insert(c.Name);
      kept.insert(c.AlternativeName);
      std::string label = c.Label;
      if (it == entries_.end()) {
        changes.Added.push_back(label);
        it = entries_.emplace(label, Entry{cfg, std::move(c), nullptr, 0, start_}).first;
      } else {
        changes.Changed.push_back(label);
        if (it->second.Running) stops.push_back(std::exchange(it->second.Running, nullptr));
        it->second.Config = cfg;
        it->second.Record = std::move(c);
      }
      if (it->second.Wanted) starts.push_back(label);
    }
  }
  for (const auto& l : changes.Removed) log_->Info("camera removed:", {Text("label", l)});
  for (const auto& l : changes.Changed) log_->Info("camera changed:", {Text("label", l)});
  // Stops first: a camera that takes a stopping one's name waits for its files to close.
  for (auto& c : stops) stop(c);
  for (const auto& l : starts) start(l);
  return changes;
}

void CameraSet::stop(const CameraPtr& camera) {
  {
    std::lock_guard lock(mu_);
    stopping_.emplace(camera.get(),
                      std::array{camera->Camera.Name, camera->Camera.AlternativeName});
  }
  camera->Stop([this, camera] { stopped(camera); });
}

bool CameraSet::nameStoppingLocked(const config::Camera& c) const {
  for (const auto& [cam, names] : stopping_) {
    for (const auto& n : names) {
      if (n == c.Name || n == c.AlternativeName) return true;
    }
  }
  return false;
}

void CameraSet::start(const std::string& label) {
  CameraPtr camera;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(label);
    if (it == entries_.end() || !it->second.Wanted || it->second.Running) return;
    // Its directory is still another session's: started when that one has closed its files.
    if (nameStoppingLocked(it->second.Record)) return;
    camera = std::make_shared<CameraState>(it->second.Record);
    it->second.Running = camera;
    it->second.StoredAtStart = StoredSoFar(it->second.Record);
  }
  cameraTask(camera, session_, log_);
}

void CameraSet::stopped(const CameraPtr& camera) {
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(mu_);
    stopping_.erase(camera.get());
    for (auto& [label, e] : entries_) {
      if (e.Running == camera) e.Running = nullptr;
      if (e.Wanted && !e.Running) waiting.push_back(label);
    }
    cv_.notify_all();
  }
  for (const auto& l : waiting) start(l);
}

void CameraSet::Start(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(label);
    if (it == entries_.end()) return;
    it->second.Wanted = true;
  }
  start(label);
}

void CameraSet::Stop(const std::string& label) {
  CameraPtr camera;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(label);
    if (it == entries_.end()) return;
    it->second.Wanted = false;
    camera = std::exchange(it->second.Running, nullptr);
  }
  if (camera) stop(camera);
}

bool CameraSet::Storing(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(label);
  if (it == entries_.end() || !it->second.Running) return false;
  return StoredSoFar(it->second.Record) > it->second.StoredAtStart;
}

std::vector<std::string> CameraSet::Labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, e] : entries_) out.push_back(label);
  return out;
}

std::set<std::string> CameraSet::Running() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [label, e] : entries_) {
    if (e.Running) out.insert(label);
  }
  return out;
}

std::optional<config::Camera> CameraSet::Record(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(label);
  if (it == entries_.end()) return std::nullopt;
  return it->second.Record;
}

std::vector<std::string> CameraSet::Stopping() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [camera, names] : stopping_) out.push_back(names[0]);
  return out;
}

bool CameraSet::StopAll(std::chrono::milliseconds bound) {
  std::vector<CameraPtr> running;
  {
    std::lock_guard lock(mu_);
    for (auto& [label, e] : entries_) {
      e.Wanted = false;
      if (e.Running) running.push_back(std::exchange(e.Running, nullptr));
    }
  }
  for (auto& c : running) stop(c);
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return stopping_.empty(); });
}

namespace {

void Loaded() {
  metrics::ConfigLastLoad.Set(
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));
}

// The cameras of a parsed file started as a set; a file that did not parse ends the process.
std::unique_ptr<CameraSet> startSet(const support::Result<config::CameraMap>& cameras,
                                    SessionStart session, support::log::LoggerPtr log, bool start) {
  if (!cameras) {
    // Standard output may go nowhere (the unit sends it to null); the journal keeps stderr.
    support::log::Println("cameras file error: ", MaskPasswords(cameras.error().Text()));
    log->Fatal("func ParseCamerasYAML error:", {support::log::Err(cameras.error())});
  }
  auto set = std::make_unique<CameraSet>(std::move(session), std::move(log), start);
  set->Apply(*cameras);
  return set;
}

}  // namespace

size_t startCameraTasks(const support::Result<config::CameraMap>& cameras, SessionStart session,
                        support::log::LoggerPtr log) {
  return startSet(cameras, std::move(session), std::move(log), true)->Running().size();
}

std::unique_ptr<CameraSet> StartWriter(Runtime& rt, bool start) {
  auto set = startSet(
      config::ParseCamerasYAML(),
      [&rt](const CameraPtr& camera, int period, const std::string& link, int64_t number,
            std::function<void(support::Status)> done) {
        startRTSP(rt, camera, period, link, number, std::move(done));
      },
      log::Log, start);
  Loaded();
  return set;
}

support::Status ReloadCameras(CameraSet& cameras) {
  auto parsed = config::ParseCamerasYAML();
  if (!parsed) {
    metrics::ConfigReloadFailures.Inc();
    std::string text = MaskPasswords(parsed.error().Text());
    log::Log->Error("cameras file reload error, the running cameras stay:", {Text("error", text)});
    support::log::Println("cameras file reload error, the running cameras stay: ", text);
    return support::Fail(parsed.error());
  }
  auto changes = cameras.Apply(*parsed);
  Loaded();
  log::Log->Info("cameras file reloaded:",
                 {Text("added", std::to_string(changes.Added.size())),
                  Text("removed", std::to_string(changes.Removed.size())),
                  Text("changed", std::to_string(changes.Changed.size()))});
  return {};
}

}  // namespace writer::ingest::session
