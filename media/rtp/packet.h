// RTP fixed header and payload (RFC 3550 section 5.1). A parsed packet borrows the bytes it was
// parsed from: Payload and ExtensionData point into them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"

namespace rtp {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxCSRCCount = 15;
constexpr uint8_t kVersion = 2;

struct Packet {
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  uint8_t CSRCCount = 0;
  std::array<uint32_t, kMaxCSRCCount> CSRC{};
  uint16_t ExtensionProfile = 0;
  std::span<const uint8_t> ExtensionData;  // the extension's words, without profile and length
  std::span<const uint8_t> Payload;        // without padding
};

// Parses one datagram (or one interleaved frame's body). Malformed input is an error.
[[nodiscard]] support::Result<Packet> ParsePacket(std::span<const uint8_t> data);

// Serialises a packet without padding; ExtensionData is padded to whole 32-bit words.
std::vector<uint8_t> MarshalPacket(const Packet& pkt);

}  // namespace rtp
