// The cameras the writer serves, by label, as the cameras file lists them. A new file is applied
// as a difference: a new label starts, a removed one stops, one whose settings changed restarts
// with the new ones, and every other camera is not touched at all. Names stay stable: a running
// camera keeps its directory name, and a new camera whose name would meet it takes another.
//
// In a cluster the set only knows the file's cameras; which of them run here is decided by the
// cluster through Start and Stop.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/log/logger.h"
#include "writer/internal/config/config.h"
#include "writer/internal/ingest/session/operator.h"

namespace writer::ingest::session {

class CameraSet {
 public:
  // start: whether a camera of the file starts by itself (false in a cluster).
  CameraSet(SessionStart session, support::log::LoggerPtr log, bool start = true);
  CameraSet(const CameraSet&) = delete;
  CameraSet& operator=(const CameraSet&) = delete;

  struct Changes {
    std::vector<std::string> Added, Removed, Changed;
  };
  Changes Apply(const config::CameraMap& cameras);

  // The cluster's hands: a label not in the file is ignored.
  void Start(const std::string& label);
  void Stop(const std::string& label);
  // Whether the camera has stored an access unit since it last started.
  bool Storing(const std::string& label) const;
  std::vector<std::string> Labels() const;
  // Labels of the cameras running now.
  std::set<std::string> Running() const;
  // The record of a label as it was last started or would start.
  std::optional<config::Camera> Record(const std::string& label) const;

  // Directory names of the cameras stopped whose files are not closed yet.
  std::vector<std::string> Stopping() const;
  // Stops every camera; true when all had closed their files within bound.
  bool StopAll(std::chrono::milliseconds bound);

 private:
  struct Entry {
    config::CameraConfig Config;
    config::Camera Record;
    CameraPtr Running;  // the camera's state while it runs
    double StoredAtStart = 0;
    bool Wanted = false;  // should run (started by the file or by the cluster)
  };
  void stop(const CameraPtr& camera);
  // Starts label's camera when it is wanted, not running and its names are free.
  void start(const std::string& label);
  void stopped(const CameraPtr& camera);
  bool nameStoppingLocked(const config::Camera& c) const;

  const SessionStart session_;
  const support::log::LoggerPtr log_;
  const bool start_;
  mutable std::mutex mu_;  // guards entries_ and stopping_
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  // Stopped, files not yet closed: their directory names.
  std::map<const CameraState*, std::array<std::string, 2>> stopping_;
};

// Reads the cameras file and starts its cameras on rt (all of them, or in a cluster none until
// the cluster starts them); a bad file is fatal. Returns once every camera has been started; none
// holds a thread of its own.
std::unique_ptr<CameraSet> StartWriter(Runtime& rt, bool start = true);

// Reads the cameras file again and applies it; a file that does not parse or would be refused at
// start is refused whole (the running set stays), logged in the main log and on standard error,
// and counted.
support::Status ReloadCameras(CameraSet& cameras);

}  // namespace writer::ingest::session
