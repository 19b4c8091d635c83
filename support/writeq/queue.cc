#include "support/writeq/queue.h"

#include <algorithm>

namespace support::writeq {

struct Stream::State {
  struct Item {
    Work Run;
    size_t Bytes = 0;
    bool Task = false;
  };

  Pool* P = nullptr;
  Sink* Out = nullptr;
  std::deque<Item> Items;
  size_t Queued = 0;    // bytes of the records in Items
  size_t InFlight = 0;  // bytes a writer took and is writing
  size_t Tasks = 0;     // tasks in Items
  int FlushWaiters = 0;
  bool Busy = false;       // a writer is draining it
  bool Scheduled = false;  // in the pool's ready list
  bool Closed = false;
  SteadyClock::time_point Oldest;  // when the oldest record in Items was pushed
  StreamStats Stats;
  // Stats.Dropped as it stood at the last TakeDropped call.
  uint64_t DroppedTaken = 0;

  // Any of these makes the stream skip the wait for MaxDelay.
  bool urgent(const Limits& l) const {
    return Tasks > 0 || FlushWaiters > 0 || Queued >= l.BatchBytes;
  }
};

Stream::~Stream() { Close(); }

// With a stream bound of 10 KiB, 1 in flight and 9 queued as 1 KiB records, a push of 1 KiB drops
// the oldest queued one. A push of 11 KiB can never fit, so it is dropped itself and the queue
// stays untouched.
size_t Stream::Push(size_t bytes, Work record) {
  Pool& p = *s_->P;
  const Limits& l = p.l_;
  std::unique_lock lock(p.mu_);
  State& s = *s_;
  size_t n = bytes;
  size_t dropped = 0;
  auto over = [&] {
    return s.Queued + s.InFlight + n > l.StreamBytes || p.queued_ + n > l.TotalBytes;
  };
  // A record that would not fit even with this stream's queue empty is the one dropped.
  bool fits = s.InFlight + n <= l.StreamBytes && p.queued_ - s.Queued + n <= l.TotalBytes;
  while (fits && over() && s.Queued > 0) {
    // Queued > 0 means there is a record among the items, so the search finds one; tasks are
    // passed over.
    auto it =
        std::find_if(s.Items.begin(), s.Items.end(), [](const State::Item& i) { return !i.Task; });
    s.Queued -= it->Bytes;
    p.queued_ -= it->Bytes;
    s.Items.erase(it);
    ++dropped;
  }
  if (s.Closed || !fits || over()) {
    ++dropped;
  } else {
    if (s.Queued == 0) s.Oldest = SteadyClock::now();
    bool first = s.Queued == 0;
    s.Queued += n;
    p.queued_ += n;
    s.Items.push_back({std::move(record), n, false});
    s.Stats.PeakQueuedBytes = std::max(s.Stats.PeakQueuedBytes, s.Queued + s.InFlight);
    // If another thread is draining, the new item is left to it: its own loop looks at Items again
    // after the drain.
    if (l.Threads == 0) {
      while (!s.Busy && !s.Items.empty()) p.drain(lock, s_);
    } else if (first || s.urgent(l)) {
      p.schedule(s_, s.urgent(l));
    }
  }
  s.Stats.Dropped += dropped;
  p.dropped_ += dropped;
  return dropped;
}

void Stream::Run(Work task) {
  Pool& p = *s_->P;
  std::unique_lock lock(p.mu_);
  s_->Items.push_back({std::move(task), 0, true});
  ++s_->Tasks;
  if (p.l_.Threads == 0) {
    while (!s_->Busy && !s_->Items.empty()) p.drain(lock, s_);
  } else {
    p.schedule(s_, true);
  }
}

void Stream::Flush() {
  Pool& p = *s_->P;
  std::unique_lock lock(p.mu_);
  if (s_->Items.empty() && !s_->Busy) return;
  // Keeps the stream urgent, so that items arriving during a running drain are scheduled at once
  // when it ends.
  ++s_->FlushWaiters;
  if (!s_->Busy) p.schedule(s_, true);
  p.done_.wait(lock, [&] { return (s_->Items.empty() && !s_->Busy) || p.stopping_; });
  --s_->FlushWaiters;
}

void Stream::Close() {
  Flush();
  std::lock_guard lock(s_->P->mu_);
  s_->Closed = true;
}

StreamStats Stream::Stats() const {
  std::lock_guard lock(s_->P->mu_);
  StreamStats st = s_->Stats;
  st.QueuedBytes = s_->Queued + s_->InFlight;
  return st;
}

uint64_t Stream::TakeDropped() {
  std::lock_guard lock(s_->P->mu_);
  uint64_t d = s_->Stats.Dropped - s_->DroppedTaken;
  s_->DroppedTaken = s_->Stats.Dropped;
  return d;
}

Pool::Pool(Limits limits) : l_(limits) {
  for (int i = 0; i < l_.Threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that a writer cannot find it false, miss the notification and then
    // sleep.
    stopping_ = true;
  }
  work_.notify_all();
  done_.notify_all();
  threads_.clear();  // joins
}

std::unique_ptr<Stream> Pool::NewStream(Sink& sink) {
  // Shared, because entries in ready_ and due_ can outlive the Stream object.
  auto s = std::make_shared<Stream::State>();
  s->P = this;
  s->Out = &sink;
  return std::unique_ptr<Stream>(new Stream(std::move(s)));
}

size_t Pool::QueuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

uint64_t Pool::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Scheduled keeps a stream from being on the ready list twice; due_ may hold several entries for
// one stream.
void Pool::schedule(const std::shared_ptr<Stream::State>& s, bool now) {
  if (now) {
    if (s->Scheduled) return;
    s->Scheduled = true;
    ready_.push_back(s);
    work_.notify_one();
    return;
  }
  auto when = s->Oldest + l_.MaxDelay;
  bool earliest = due_.empty() || when < due_.top().When;
  due_.push({when, s});
  if (earliest) work_.notify_one();  // a sleeping writer recomputes its wake-up
}

void Pool::work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stopping_ && !stop.stop_requested()) {
    if (!ready_.empty()) {
      auto s = std::move(ready_.front());
      ready_.pop_front();
      s->Scheduled = false;
      if (!s->Busy && !s->Items.empty()) drain(lock, s);
      continue;
    }
    // Entries of records already written (most, as full batches go first) are stale: the
    // stream's current oldest has its own, or a drain running now schedules what it leaves.
    // Dropped before waiting, so that a writer wakes only for a stream that is due.
    while (!due_.empty()) {
      const Due& d = due_.top();
      if (!d.S->Busy && d.S->Queued > 0 && d.S->Oldest + l_.MaxDelay == d.When) break;
      due_.pop();
    }
    if (due_.empty()) {
      work_.wait(lock);
      continue;
    }
    auto when = due_.top().When;
    if (when > SteadyClock::now()) {
      work_.wait_until(lock, when);
      continue;
    }
    auto s = due_.top().S;
    due_.pop();
    drain(lock, s);
  }
}

void Pool::drain(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Stream::State>& sp) {
  Stream::State& s = *sp;
  // Keeps other writers off this stream while the lock is released, which preserves the order of
  // its items; new pushes collect in the emptied s.Items.
  s.Busy = true;
  std::deque<Stream::State::Item> items;
  items.swap(s.Items);
  size_t bytes = s.Queued;
  // The bytes stay in the pool's queued_ as well until the work is done, so both bounds cover
  // records being written.
  s.InFlight += bytes;
  s.Queued = 0;
  s.Tasks = 0;
  lock.unlock();

  size_t batchBytes = 0;
  uint64_t records = 0;
  bool open = false;  // records ran since the last EndBatch
  auto endBatch = [&] {
    if (open) s.Out->EndBatch();
    open = false;
    batchBytes = 0;
  };
  for (auto& item : items) {
    if (item.Task) {
      // Ends the batch first, so that records pushed before the task are written out before it
      // runs.
      endBatch();
      item.Run();
      continue;
    }
    // With BatchBytes at 3 KiB, records of 2, 2 and 1 KiB form two batches, 2 and 2+1; a record of
    // 5 KiB gets a batch of its own.
    if (open && batchBytes + item.Bytes > l_.BatchBytes) endBatch();
    batchBytes += item.Bytes;
    item.Run();
    open = true;
    ++records;
  }
  endBatch();
  items.clear();  // what the records held goes before the bytes are counted free

  lock.lock();
  s.InFlight -= bytes;
  queued_ -= bytes;
  s.Stats.Written += records;
  s.Busy = false;
  // A writer that met this stream while it was busy has discarded its entry, so items pushed
  // meanwhile need a new one.
  if (!s.Items.empty() && l_.Threads > 0) {
    if (s.urgent(l_)) {
      schedule(sp, true);
    } else {
      schedule(sp, false);
    }
  }
  done_.notify_all();
}

}  // namespace support::writeq
