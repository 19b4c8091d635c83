// Serial queues over a few shared threads: each strand runs its tasks one at a time, in the
// order posted, while a small fixed pool of threads serves every strand. For work that takes
// too long for a loop's thread (decoding) but must keep the order of one source, without a
// thread per source.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace support::event {

class StrandPool {
 public:
  // At most threads threads, started one by one as work finds none idle.
  explicit StrandPool(int threads);
  // Stops the threads after the tasks running now; close every strand first.
  ~StrandPool();
  StrandPool(const StrandPool&) = delete;
  StrandPool& operator=(const StrandPool&) = delete;

  // Threads started so far.
  int Threads() const;
  int MaxThreads() const { return max_; }

 private:
  friend class Strand;
  struct Queue {
    std::deque<std::function<void()>> Tasks;
    bool Ready = false;    // in ready_, or its task is running
    bool Running = false;  // a task of it runs now, on Runner
    bool Closed = false;
    std::thread::id Runner;
  };

  void run(std::stop_token stop);
  // Puts q in line for a thread; the caller holds mu_.
  void ready(const std::shared_ptr<Queue>& q);

  const int max_;
  mutable std::mutex mu_;  // guards every Queue and the fields up to the blank line
  std::condition_variable work_;
  std::condition_variable finished_;  // a task ended
  std::deque<std::shared_ptr<Queue>> ready_;
  int idle_ = 0;
  bool stopping_ = false;

  std::vector<std::jthread> threads_;  // grows under mu_; joined by the destructor only
};

class Strand {
 public:
  explicit Strand(StrandPool& pool);
  ~Strand() { Close(); }
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Safe from any thread. After Close the task is dropped.
  void Post(std::function<void()> task);
  // Drops the tasks not started yet and waits for the running one, unless called from that
  // task itself (which then is the last to run). Once it returns no task of the strand runs.
  // Safe to call twice.
  void Close();

 private:
  StrandPool& pool_;
  std::shared_ptr<StrandPool::Queue> q_;
};

}  // namespace support::event
