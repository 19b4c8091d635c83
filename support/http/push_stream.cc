#include "support/http/push_stream.h"

#include <sys/socket.h>

#include <microhttpd.h>

namespace support::http {

Chunk Chunk::Of(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  return {owner, std::span<const char>(owner->data(), owner->size())};
}

PushStream::PushStream(size_t max_queued, std::function<void(size_t)> sent)
    : max_queued_(max_queued), on_sent_(std::move(sent)) {}

PushStream::Pushed PushStream::Push(std::span<const Chunk> chunks) {
  size_t total = 0;
  for (const Chunk& c : chunks) total += c.Bytes.size();
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen) return Pushed::kGone;
  if (queued_ + total > max_queued_) return Pushed::kFull;
  for (const Chunk& c : chunks) {
    if (!c.Bytes.empty()) queue_.push_back(c);
  }
  queued_ += total;
  wakeLocked();
  return Pushed::kQueued;
}

void PushStream::End() {
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen) return;
  state_ = State::kEnding;
  wakeLocked();
}

void PushStream::Drop() {
  std::lock_guard lock(mu_);
  if (state_ == State::kGone) return;
  state_ = State::kGone;
  dropped_ = true;
  queue_.clear();
  queued_ = 0;
  // A client that stopped reading would leave its connection waiting on a full socket until
  // the idle timeout; shutting it down frees the descriptor now. The descriptor is still
  // ours: the server unbinds the stream before the library closes it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  wakeLocked();
}

bool PushStream::Gone() const {
  std::lock_guard lock(mu_);
  return state_ == State::kGone;
}

size_t PushStream::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

uint64_t PushStream::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void PushStream::wakeLocked() {
  if (!suspended_) return;
  suspended_ = false;
  // Only a suspended connection is resumed, and the library never closes one while it is
  // suspended, so connection_ is alive here.
  MHD_resume_connection(static_cast<MHD_Connection*>(connection_));
}

}  // namespace support::http
