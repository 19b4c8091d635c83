/*
 * Turns inotify events into a queue of directory changes for each watcher. A detached thread reads
 * the one process-wide descriptor, looks up an event's watch descriptor in a shared map and pushes
 * the change into the inbox registered for it, where Wait picks it up. The map holds inboxes
 * weakly, so it does not keep a watcher's queue alive. The reading thread takes the map's lock
 * before an inbox's, while Wait takes the inbox lock alone, so the two are never taken in the
 * opposite order.
 */
#include "support/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace support {

// The changes of one watcher's directories.
struct DirWatcher::Inbox {
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<Change> Changes;  // guarded by Mu
  bool Lost = false;            // guarded by Mu: the kernel dropped changes
};

namespace {

using Inbox = DirWatcher::Inbox;
using Change = DirWatcher::Change;

class Inotify {
 public:
  static Inotify& Get() {
    static Inotify instance;  // lives as long as the process, as its reading thread does
    return instance;
  }
  bool ok() const { return fd_ >= 0; }

  bool Add(const std::shared_ptr<Inbox>& inbox, const std::string& dir) {
    if (fd_ < 0) return false;
    int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    if (wd < 0) return false;
    std::lock_guard lock(mu_);
    watches_[wd] = {inbox, dir};
    return true;
  }
  void Forget(const std::shared_ptr<Inbox>& inbox) {
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.Box.lock() == inbox) {
        ::inotify_rm_watch(fd_, it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Watch {
    std::weak_ptr<Inbox> Box;
    std::string Dir;
  };

  Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) std::thread([this] { run(); }).detach();
  }

  void run() {
    alignas(inotify_event) char buf[64 << 10];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      for (char* at = buf; at < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        // The step is taken before any continue, and len counts the padding after the name, so at
        // reaches the next event on every path.
        at += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          // An overflow event belongs to no single watch, so each registered inbox is marked as
          // having lost changes.
          for (auto& [wd, w] : watches_) deliver(w, nullptr);
          continue;
        }
        auto it = watches_.find(e->wd);
        // Events without a name concern the watched directory itself, such as the one that reports
        // a removed watch.
        if (it == watches_.end() || e->len == 0) continue;
        Change c{it->second.Dir, e->name, (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0};
        deliver(it->second, &c);
      }
    }
  }
  static void deliver(const Watch& w, Change* c) {
    auto inbox = w.Box.lock();
    if (!inbox) return;
    {
      std::lock_guard lock(inbox->Mu);
      if (c) {
        inbox->Changes.push_back(std::move(*c));
      } else {
        inbox->Lost = true;
      }
    }
    inbox->Cv.notify_one();
  }

  const int fd_;
  std::mutex mu_;
  std::map<int, Watch> watches_;  // guarded by mu_
};

}  // namespace

// With enabled false the && stops before Get(), so this constructor starts neither a descriptor
// nor a thread.
DirWatcher::DirWatcher(bool enabled)
    : enabled_(enabled && Inotify::Get().ok()), inbox_(std::make_shared<Inbox>()) {}

DirWatcher::~DirWatcher() {
  // Runs while inbox_ still owns the inbox, so Forget can find its watches by comparing pointers.
  if (enabled_) Inotify::Get().Forget(inbox_);
}

void DirWatcher::Add(const std::string& dir) {
  if (enabled_ && !Inotify::Get().Add(inbox_, dir)) failed_ = true;
}

std::vector<DirWatcher::Change> DirWatcher::Wait(std::chrono::milliseconds timeout, bool& lost) {
  std::unique_lock lock(inbox_->Mu);
  // The predicate lets changes queued before the call return at once, and sends spurious wake-ups
  // back to waiting.
  inbox_->Cv.wait_for(lock, timeout, [&] { return !inbox_->Changes.empty() || inbox_->Lost; });
  lost = std::exchange(inbox_->Lost, false);
  return std::exchange(inbox_->Changes, {});
}

}  // namespace support
