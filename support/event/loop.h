// One thread that serves many sockets and timers: epoll over every registered descriptor,
// a timer heap, and tasks posted from other threads.
//
// Under load the loop does not wake per packet: after a pass that found ready descriptors it
// sleeps until Coalesce has passed since the pass began (timers and posted tasks still wake it),
// so packets pile up in the socket buffers and each pass reads them in a few large reads.
// Socket buffers must then hold Coalesce plus any pause of the loop (see kReceiveBuffer).
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/error.h"

namespace support::event {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// Enough for 20 Mbit/s over a 20 ms pause on top of a 50 ms coalescing pass, twice over for the
// kernel's per-packet overhead: 2.5 MB/s * 70 ms * 2 = 350 kB, rounded up.
constexpr int kReceiveBuffer = 1 << 20;

// Asks for bytes of receive buffer (SO_RCVBUFFORCE when allowed, else SO_RCVBUF up to the
// system's limit); returns what the kernel granted.
int SetReceiveBuffer(int fd, int bytes);

struct LoopOptions {
  Duration Coalesce = std::chrono::milliseconds(20);
  int MaxEvents = 256;  // descriptors reported per epoll_wait
};

class Loop {
 public:
  using Id = uint64_t;
  // Gets the epoll events (EPOLLIN, EPOLLHUP, ...) of one readiness.
  using FdHandler = std::function<void(uint32_t events)>;
  using Task = std::function<void()>;

  explicit Loop(LoopOptions options = {});
  // Stops the thread; handlers not yet removed are dropped without being called.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // All below are safe from any thread, including from handlers on the loop.

  // Level-triggered watch of fd (EPOLLIN and/or EPOLLOUT). The descriptor stays the caller's;
  // Unwatch before closing it.
  [[nodiscard]] Result<Id> Watch(int fd, uint32_t events, FdHandler handler);
  // Changes the events of a watch.
  [[nodiscard]] Status Modify(Id id, uint32_t events);
  // After Unwatch returns the handler is not running (unless Unwatch was called from it) and is
  // never called again.
  void Unwatch(Id id);

  // Runs task once at when; with period > 0, again every period after that until cancelled.
  Id At(SteadyClock::time_point when, Task task, Duration period = Duration::zero());
  Id After(Duration delay, Task task, Duration period = Duration::zero()) {
    return At(SteadyClock::now() + delay, std::move(task), period);
  }
  // Same guarantee as Unwatch. Cancelling a finished or unknown timer does nothing.
  void Cancel(Id id);

  // Runs task on the loop thread soon, in the order posted.
  void Post(Task task);
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Passes made so far: how often the loop woke up.
  uint64_t Passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  struct Watcher {
    int Fd = -1;
    FdHandler Handler;
  };
  struct Timer {
    SteadyClock::time_point When;
    Duration Period{};
    Task Run;
  };
  struct Due {
    SteadyClock::time_point When;
    Id TimerId;
    bool operator>(const Due& o) const { return When > o.When; }
  };

  void run(std::stop_token stop);
  void wake();
  void drainWaker();
  // Runs due timers; returns the time of the next one, or max.
  SteadyClock::time_point runTimers();
  void runPosted();
  // Waits until no handler with this id runs on the loop thread; the caller holds lock.
  void waitIdle(std::unique_lock<std::mutex>& lock, Id id);

  LoopOptions o_;
  int epoll_ = -1;
  int waker_ = -1;  // eventfd

  mutable std::mutex mu_;  // guards the fields up to the blank line
  std::condition_variable idle_;
  Id nextId_ = 1;
  Id running_ = 0;  // the handler or timer now running on the loop thread, 0 when none
  std::unordered_map<Id, std::shared_ptr<Watcher>> watchers_;
  std::unordered_map<Id, std::shared_ptr<Timer>> timers_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::vector<Task> posted_;

  std::atomic<bool> woken_{false};  // a wake is pending on waker_
  std::atomic<uint64_t> passes_{0};
  std::jthread thread_;
};

// At most a fixed number of threads that run posted tasks: for work a loop's timer starts that
// may block (a request that waits for its answer), shared by many owners so that the threads do
// not grow with them. A thread starts only when a task finds every one busy, and then stays:
// threads that come and go would each leave an allocator arena behind.
//
// Tasks go into lanes, each in the order posted: a thread takes from the first lane that has a
// task and is under its limit of busy threads, so that work that may block long (a request to
// a server that never answers) in a later lane, limited below the thread count, leaves threads
// for the earlier ones.
class Workers {
 public:
  // laneLimits[i]: the most threads lane i may keep busy; none given: one lane of maxThreads.
  explicit Workers(int maxThreads, std::vector<int> laneLimits = {});
  // Runs what is posted already, then stops the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Post(Loop::Task task, size_t lane = 0);
  // Threads started so far.
  int Threads() const;

 private:
  void run();
  // Tasks that could start now; the caller holds mu_.
  size_t runnable() const;

  const int max_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  struct Lane {
    int Limit;
    int Busy = 0;
    std::queue<Loop::Task> Tasks;
  };
  std::vector<Lane> lanes_;
  int idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// Reads from a stream socket without waiting until it has no more or buf is full: one large
// recv() per readiness in the common case. Closed is set when the peer closed.
struct StreamRead {
  size_t Bytes = 0;
  bool Closed = false;
};
[[nodiscard]] Result<StreamRead> ReadAvailable(int fd, std::span<uint8_t> buf);

}  // namespace support::event
