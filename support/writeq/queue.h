// Write-behind queues: producers hand records to a Stream without touching the disk; a few writer
// threads of a Pool carry them out. A record is a piece of work that stores one whole record
// (typically into a buffer of the stream's sink) and weighs the bytes it holds; after a run of
// records of at most BatchBytes the sink ends the batch (one large write of its buffer).
//
// A stream's records and tasks run strictly in the order they were pushed, on one writer thread
// at a time, so a task (closing one file, opening the next) falls between two records exactly
// where it was pushed. Memory is bounded per stream and per pool: when a push would pass either
// bound, the stream's oldest records not yet taken by a writer are dropped (never run) and
// counted, so a stalled disk costs the oldest data, never the producer's time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace support::writeq {

using Work = std::move_only_function<void()>;
using SteadyClock = std::chrono::steady_clock;

struct Limits {
  size_t StreamBytes = size_t{32} << 20;  // queued and being written, per stream
  size_t TotalBytes = size_t{1} << 30;    // the same over every stream of the pool
  size_t BatchBytes = size_t{1} << 20;    // a stream this full is written at once
  // A record waits at most this long before its stream is written (what a crash can lose).
  std::chrono::milliseconds MaxDelay{1000};
  // Writer threads; 0 runs everything on the producer's thread inside every call.
  int Threads = 2;
};

// Where a stream's records go. Called on one writer thread at a time per stream.
class Sink {
 public:
  virtual ~Sink() = default;
  // The records run since the last call (at most BatchBytes of them unless one alone is larger)
  // are to be written out now; also called before every task.
  virtual void EndBatch() = 0;
};

struct StreamStats {
  uint64_t Written = 0;    // records handed to the sink
  uint64_t Dropped = 0;    // records dropped because a bound was reached
  size_t QueuedBytes = 0;  // waiting or being written now
  size_t PeakQueuedBytes = 0;
};

class Pool;

class Stream {
 public:
  ~Stream();  // Close()
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues one record of bytes bytes; never waits for the disk. Returns how many records this
  // push dropped (older ones, or this one when it alone passes a bound).
  size_t Push(size_t bytes, Work record);
  // Queues a task that runs on the writer thread after every record pushed before it. Tasks are
  // never dropped and weigh nothing.
  void Run(Work task);
  // Waits until everything pushed so far has been written.
  void Flush();
  // Flush, then no more pushes are taken.
  void Close();

  StreamStats Stats() const;
  // Records dropped since the last call.
  uint64_t TakeDropped();

 private:
  friend class Pool;
  struct State;
  explicit Stream(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

class Pool {
 public:
  explicit Pool(Limits limits = {});
  // Streams must be closed first; what they still hold is not written.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // sink must outlive the stream.
  std::unique_ptr<Stream> NewStream(Sink& sink);
  const Limits& Settings() const { return l_; }
  // Bytes queued or being written over every stream.
  size_t QueuedBytes() const;
  uint64_t Dropped() const;

 private:
  friend class Stream;
  struct Due {
    SteadyClock::time_point When;
    std::shared_ptr<Stream::State> S;
    bool operator>(const Due& o) const { return When > o.When; }
  };

  void work(std::stop_token stop);
  // Takes everything s holds and writes it; the caller holds lock, which is released meanwhile.
  void drain(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Stream::State>& s);
  // Makes s wait for a writer, now or when its oldest record is due. The caller holds mu_.
  void schedule(const std::shared_ptr<Stream::State>& s, bool now);

  Limits l_;
  mutable std::mutex mu_;  // guards the fields below and every stream's State
  std::condition_variable work_;
  std::condition_variable done_;  // a stream finished a drain
  std::deque<std::shared_ptr<Stream::State>> ready_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  size_t queued_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace support::writeq
