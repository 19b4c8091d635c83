// Changes of directories from inotify(7): names created or moved in, deleted or moved out.
//
// One inotify instance serves the whole process (the per-user number of instances is small,
// often 128, and one per watcher would run out), read by a thread of its own that hands each
// change to the watcher of its directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace support {

class DirWatcher {
 public:
  struct Change {
    std::string Dir;  // as added
    std::string Name;
    bool Added = false;  // created or moved in; else deleted or moved out
  };

  // Not enabled (or without inotify): ok() is false and the owner lists its directories on
  // every look instead.
  explicit DirWatcher(bool enabled);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // False once a directory could not be watched (the per-user number of watches ran out).
  bool ok() const { return enabled_ && !failed_; }
  void Add(const std::string& dir);

  // Waits up to timeout for changes; returns those that came. lost: changes were dropped, so
  // the directories must be listed again.
  std::vector<Change> Wait(std::chrono::milliseconds timeout, bool& lost);

  struct Inbox;

 private:
  const bool enabled_;
  bool failed_ = false;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace support
