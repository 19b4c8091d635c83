// Test-only: timing of packets without a client.
#pragma once

#include <cstdint>
#include <optional>

#include "writer/internal/ingest/formats/process.h"

namespace writer::ingest::formats::test {

// Times every packet at its RTP timestamp, or none while not ready.
class FakeTimer : public PacketTimer {
 public:
  std::optional<int64_t> PacketPTS(const ::rtsp::Media&, const ::rtsp::RTPPacket& pkt) override {
    if (!ready) return std::nullopt;
    return static_cast<int64_t>(pkt.Timestamp);
  }
  bool ready = true;
};

}  // namespace writer::ingest::formats::test
