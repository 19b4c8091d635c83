// Sessions that only receive, unpack and decode: every format pair the writer does not record.
// Each packet's result is logged and dropped.
//
// On the network loop the packet handler only times and copies the packet into the camera's
// backlog; unpacking and decoding (milliseconds per picture) run on a small pool of decode
// threads that all cameras share, one camera's packets in arrival order and never two at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "media/rtsp/client.h"
#include "media/rtsp/rtp_packet.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/event/loop.h"
#include "support/event/strand.h"
#include "support/log/logger.h"
#include "writer/internal/ingest/session/format_pair.h"

namespace writer::ingest::session {

// What may wait for decoding per camera: beyond either bound the oldest packets are dropped.
// A monitor's records are worth little once late, so the time bound is the one that usually
// holds; the byte bound caps a fast stream's memory.
struct BacklogLimits {
  size_t Bytes = size_t{8} << 20;
  // Between the arrival of the oldest packet waiting and the newest.
  std::chrono::nanoseconds Span = std::chrono::seconds(2);
};

// Received packets not yet decoded, oldest first. Each holds a copy of what its spans point to.
class PacketBacklog {
 public:
  struct Entry {
    rtsp::RTPPacket Packet;      // its spans point into Bytes
    std::optional<int64_t> Pts;  // as the client timed it on arrival
    support::Clock::MonoPoint Arrived;
    std::vector<uint8_t> Bytes;
  };

  explicit PacketBacklog(BacklogLimits limits) : limits_(limits) {}

  // Copies pkt in; returns how many of the oldest were dropped to keep the bounds. The newest
  // packet always stays.
  size_t Push(const rtsp::RTPPacket& pkt, std::optional<int64_t> pts,
              support::Clock::MonoPoint arrived);
  std::optional<Entry> Pop();
  size_t Size() const { return entries_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  static size_t cost(const Entry& e) { return sizeof(Entry) + e.Bytes.size(); }

  BacklogLimits limits_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
};

// What a monitored stream keeps while it plays: its depacketiser and decoder, and on the loop its
// backlog. Released after the client is closed, so no packet handler can still be using them;
// releasing drops the packets still waiting and waits for the one being decoded.
class Monitor {
 public:
  virtual ~Monitor() = default;
};

struct MonitorContext {
  FormatPair Pair;  // one of the monitored pairs
  rtsp::Client& Client;
  const rtsp::Description& Desc;
  support::log::LoggerPtr CamLog;
  // Where the client receives once playing; nullptr: on tasks of the client's own, which then
  // decode too.
  support::event::Loop* Loop = nullptr;
  // With Loop: where the decoding runs (the runtime's strands) and what may wait for it.
  support::event::StrandPool* Decoders = nullptr;
  BacklogLimits Backlog{};
  support::Clock* Clock = &support::SystemClock();  // for the backlog's time bound and the warnings
};

// The detail of a StartMonitor error whose SETUP failed: the camera may come back, so it is tried
// again.
struct SetupFailed {};

// Creates the pair's depacketiser and decoder, sets up the media of the chosen format and
// attaches the packet handler. A failure has been logged with its record when it returns.
[[nodiscard]] support::Result<std::unique_ptr<Monitor>> StartMonitor(const MonitorContext& ctx);

}  // namespace writer::ingest::session
