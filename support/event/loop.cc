#include "support/event/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace support::event {
namespace {

// The waker's epoll tag; watch ids start at 1.
constexpr uint64_t kWakerTag = 0;
// An idle loop still looks at its stop request this often.
constexpr auto kIdleWait = std::chrono::seconds(1);

int msUntil(SteadyClock::time_point t, SteadyClock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

int SetReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  return got;
}

Loop::Loop(LoopOptions options) : o_(options) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  waker_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakerTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, waker_, &ev);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Loop::~Loop() {
  thread_.request_stop();
  wake();
  thread_.join();
  ::close(waker_);
  ::close(epoll_);
}

void Loop::wake() {
  if (woken_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(waker_, &one, sizeof one);
}

void Loop::drainWaker() {
  woken_ = false;
  uint64_t v;
  [[maybe_unused]] auto n = ::read(waker_, &v, sizeof v);
}

Result<Loop::Id> Loop::Watch(int fd, uint32_t events, FdHandler handler) {
  std::lock_guard lock(mu_);
  Id id = nextId_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail(SysError("epoll_ctl", "add", errno));
  }
  watchers_.emplace(id, std::make_shared<Watcher>(Watcher{fd, std::move(handler)}));
  return id;
}

Status Loop::Modify(Id id, uint32_t events) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return Fail("no such watch");
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second->Fd, &ev) != 0) {
    return Fail(SysError("epoll_ctl", "modify", errno));
  }
  return {};
}

void Loop::waitIdle(std::unique_lock<std::mutex>& lock, Id id) {
  if (InLoop()) return;
  idle_.wait(lock, [&] { return running_ != id; });
}

void Loop::Unwatch(Id id) {
  std::unique_lock lock(mu_);
  if (auto it = watchers_.find(id); it != watchers_.end()) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->Fd, nullptr);
    watchers_.erase(it);
  }
  // Also when the handler has just unwatched itself: it may still be running on the loop.
  waitIdle(lock, id);
}

Loop::Id Loop::At(SteadyClock::time_point when, Task task, Duration period) {
  Id id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    timers_.emplace(id, std::make_shared<Timer>(Timer{when, period, std::move(task)}));
    due_.push({when, id});
  }
  if (!InLoop()) wake();  // the loop may sleep past the new timer
  return id;
}

void Loop::Cancel(Id id) {
  std::unique_lock lock(mu_);
  timers_.erase(id);  // its heap entry is skipped when it comes up
  // A one-shot timer is gone from timers_ while it runs: wait for it all the same.
  waitIdle(lock, id);
}

void Loop::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  wake();
}

SteadyClock::time_point Loop::runTimers() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) return SteadyClock::time_point::max();
    Due d = due_.top();
    auto now = SteadyClock::now();
    auto it = timers_.find(d.TimerId);
    if (it == timers_.end() || it->second->When != d.When) {
      due_.pop();  // cancelled
      continue;
    }
    if (d.When > now) return d.When;
    due_.pop();
    std::shared_ptr<Timer> t = it->second;
    if (t->Period > Duration::zero()) {
      // The next run keeps the schedule; a late loop does not run a timer twice in a row.
      t->When = std::max(d.When + t->Period, now);
      due_.push({t->When, d.TimerId});
    } else {
      timers_.erase(it);
    }
    running_ = d.TimerId;
    lock.unlock();
    t->Run();
    lock.lock();
    running_ = 0;
    idle_.notify_all();
  }
}

void Loop::runPosted() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(posted_);
  }
  for (auto& t : tasks) t();
}

void Loop::run(std::stop_token stop) {
  std::vector<epoll_event> events(static_cast<size_t>(std::max(1, o_.MaxEvents)));
  while (!stop.stop_requested()) {
    auto next = runTimers();
    auto now = SteadyClock::now();
    int timeout = msUntil(std::min(next, now + kIdleWait), now);
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    passes_.fetch_add(1, std::memory_order_relaxed);
    auto passStart = SteadyClock::now();
    bool data = false;
    for (int i = 0; i < n; ++i) {
      Id id = events[static_cast<size_t>(i)].data.u64;
      if (id == kWakerTag) {
        drainWaker();
        continue;
      }
      std::shared_ptr<Watcher> w;
      {
        std::lock_guard lock(mu_);
        auto it = watchers_.find(id);
        if (it == watchers_.end()) continue;  // removed by an earlier handler of this pass
        w = it->second;
        running_ = id;
      }
      data = true;
      w->Handler(events[static_cast<size_t>(i)].events);
      std::lock_guard lock(mu_);
      running_ = 0;
      idle_.notify_all();
    }
    runPosted();
    if (!data || o_.Coalesce <= Duration::zero()) continue;
    // Let the sockets fill; a posted task, a new timer or a stop cuts the pause short.
    auto until = passStart + o_.Coalesce;
    auto stopAt = runTimers();
    pollfd p{waker_, POLLIN, 0};
    now = SteadyClock::now();
    if (until > now) ::poll(&p, 1, msUntil(std::min(until, stopAt), now));
  }
}

Result<StreamRead> ReadAvailable(int fd, std::span<uint8_t> buf) {
  StreamRead r;
  while (r.Bytes < buf.size()) {
    size_t want = buf.size() - r.Bytes;
    ssize_t n = ::recv(fd, buf.data() + r.Bytes, want, MSG_DONTWAIT);
    if (n > 0) {
      r.Bytes += static_cast<size_t>(n);
      // A short read emptied the socket; asking again would only return EAGAIN.
      if (static_cast<size_t>(n) < want) break;
      continue;
    }
    if (n == 0) {
      r.Closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Fail(SysError("read", "socket", errno));
  }
  return r;
}

Workers::Workers(int maxThreads, std::vector<int> laneLimits) : max_(std::max(1, maxThreads)) {
  if (laneLimits.empty()) laneLimits.push_back(max_);
  for (int limit : laneLimits) lanes_.push_back({std::clamp(limit, 1, max_), 0, {}});
}

Workers::~Workers() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  threads.clear();  // joins
}

size_t Workers::runnable() const {
  size_t n = 0;
  for (const auto& l : lanes_) {
    n += std::min(l.Tasks.size(), static_cast<size_t>(std::max(0, l.Limit - l.Busy)));
  }
  return n;
}

void Workers::Post(Loop::Task task, size_t lane) {
  std::lock_guard lock(mu_);
  lanes_[std::min(lane, lanes_.size() - 1)].Tasks.push(std::move(task));
  if (static_cast<size_t>(idle_) < runnable() && static_cast<int>(threads_.size()) < max_ &&
      !stopping_) {
    ++idle_;  // on its way to the lanes
    threads_.emplace_back([this] { run(); });
  }
  // A waiting thread may find the task's lane at its limit: each looks again. Under the lock:
  // once the task has run, its poster may destroy the pool, and this call must be over by then.
  cv_.notify_all();
}

int Workers::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void Workers::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    Lane* lane = nullptr;
    cv_.wait(lock, [&] {
      for (auto& l : lanes_) {
        if (!l.Tasks.empty() && l.Busy < l.Limit) {
          lane = &l;
          return true;
        }
      }
      // Stopping: what is queued still runs, lane limits or not.
      for (auto& l : lanes_) {
        if (stopping_ && !l.Tasks.empty()) {
          lane = &l;
          return true;
        }
      }
      return stopping_;
    });
    --idle_;
    if (lane == nullptr) return;
    Loop::Task task = std::move(lane->Tasks.front());
    lane->Tasks.pop();
    ++lane->Busy;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the thread waits again
    lock.lock();
    --lane->Busy;
    ++idle_;
    cv_.notify_all();  // the lane may be under its limit again
  }
}

}  // namespace support::event
