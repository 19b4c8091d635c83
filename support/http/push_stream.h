// The body of an open-ended response that a producer feeds: it appends shared, immutable
// chunks to this client's bounded queue, and the server sends them as the client reads. The
// connection sleeps while the queue is empty, so an idle stream costs no polling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace support::http {

// Bytes shared by every stream they are pushed to: the owner keeps them alive until the last
// stream has sent them, so one payload serves many clients without a copy per client.
struct Chunk {
  std::shared_ptr<const void> Owner;
  std::span<const char> Bytes;

  static Chunk Of(std::string bytes);
};

namespace detail {
struct Access;
}

class PushStream {
 public:
  // The queue holds at most max_queued bytes not yet handed to the connection. sent, when
  // given, is told of the bytes handed over each time (on the server's thread).
  explicit PushStream(size_t max_queued, std::function<void(size_t)> sent = nullptr);

  enum class Pushed {
    kQueued,
    kFull,  // nothing was queued: the client is that far behind
    kGone,  // the client left, was dropped or the stream ended
  };
  // Queues all chunks or none. Any thread; never waits for the client.
  Pushed Push(std::span<const Chunk> chunks);
  Pushed Push(const Chunk& chunk) { return Push(std::span<const Chunk>(&chunk, 1)); }

  // The response ends once what is queued has been sent.
  void End();
  // Cuts the client off now and frees the queue.
  void Drop();

  bool Gone() const;
  size_t Queued() const;
  // Bytes handed to the connection so far.
  uint64_t Sent() const;

 private:
  friend struct detail::Access;
  enum class State { kOpen, kEnding, kGone };

  // Resumes the connection if it sleeps; under mu_.
  void wakeLocked();

  const size_t max_queued_;
  const std::function<void(size_t)> on_sent_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  State state_ = State::kOpen;
  bool dropped_ = false;
  std::deque<Chunk> queue_;
  size_t front_offset_ = 0;  // bytes of queue_.front() already sent
  size_t queued_ = 0;
  uint64_t sent_ = 0;
  void* connection_ = nullptr;  // the MHD connection once the response is queued
  int fd_ = -1;
  bool suspended_ = false;  // the connection sleeps until the next push
};

}  // namespace support::http
