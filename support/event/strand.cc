/*
 * Runs serial task queues over a bounded set of threads, with all shared state guarded by the
 * pool's one mutex. Post appends a task and puts its queue in line unless it is already marked
 * Ready; run takes the queue at the front, runs one task with the mutex released, then requeues it
 * if more wait. A queue is in line or running, not both, which keeps its tasks from overlapping.
 */
#include "support/event/strand.h"

#include <algorithm>
#include <utility>

namespace support::event {

StrandPool::StrandPool(int threads) : max_(std::max(threads, 1)) {}

StrandPool::~StrandPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  // Done with mu_ released, since run must retake it to see stopping_ and return.
  threads_.clear();  // joins
}

int StrandPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void StrandPool::ready(const std::shared_ptr<Queue>& q) {
  q->Ready = true;
  ready_.push_back(q);
  // A notified thread counts as idle until it retakes mu_, so idle_ is compared with the whole
  // line: two waiting queues and one idle thread start another.
  if (!stopping_ && ready_.size() > static_cast<size_t>(idle_) &&
      threads_.size() < static_cast<size_t>(max_)) {
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
  }
  work_.notify_one();
}

void StrandPool::run(std::stop_token) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    std::shared_ptr<Queue> q = std::move(ready_.front());
    ready_.pop_front();
    // Tasks is not empty here: Close empties it and takes the queue out of line under one lock.
    std::function<void()> task = std::move(q->Tasks.front());
    q->Tasks.pop_front();
    q->Running = true;
    q->Runner = std::this_thread::get_id();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before Close may return
    lock.lock();
    q->Running = false;
    q->Runner = {};
    // One task per turn, then to the back of the line: a busy strand does not starve the others.
    if (!q->Closed && !q->Tasks.empty()) {
      ready_.push_back(std::move(q));
    } else {
      q->Ready = false;
      if (q->Closed) finished_.notify_all();
    }
  }
}

Strand::Strand(StrandPool& pool) : pool_(pool), q_(std::make_shared<StrandPool::Queue>()) {}

void Strand::Post(std::function<void()> task) {
  std::lock_guard lock(pool_.mu_);
  if (q_->Closed) return;
  q_->Tasks.push_back(std::move(task));
  if (!q_->Ready) pool_.ready(q_);
}

void Strand::Close() {
  std::deque<std::function<void()>> dropped;  // destroyed unlocked: a task may hold anything
  std::unique_lock lock(pool_.mu_);
  q_->Closed = true;
  dropped.swap(q_->Tasks);
  if (q_->Ready && !q_->Running) {
    std::erase(pool_.ready_, q_);
    q_->Ready = false;
  }
  if (q_->Running && q_->Runner != std::this_thread::get_id()) {
    pool_.finished_.wait(lock, [&] { return !q_->Running; });
  }
  lock.unlock();
}

}  // namespace support::event
