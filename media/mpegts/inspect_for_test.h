// A small, strict reader of transport streams for tests: it checks what the writer promises
// (sync bytes, continuity counters, section CRCs, stuffing) and hands back the tables and PES
// packets so that tests can look at them field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mpegts::inspect {

struct PesPacket {
  uint16_t PID = 0;
  size_t FirstPacket = 0;  // index of the transport packet that starts it
  uint8_t StreamId = 0;
  std::optional<int64_t> Pts;
  std::optional<int64_t> Dts;
  bool RandomAccess = false;
  std::optional<int64_t> Pcr;  // base, from the first packet
  uint16_t DeclaredLength = 0;
  std::vector<uint8_t> Payload;  // elementary stream bytes after the PES header
};

struct Stream {
  uint8_t Type = 0;
  uint16_t PID = 0;
  size_t EsInfoLength = 0;
};

struct Parsed {
  size_t Packets = 0;
  std::vector<size_t> PatPackets;  // transport packet indices
  std::vector<size_t> PmtPackets;
  std::optional<uint16_t> PmtPid;
  std::optional<uint16_t> ProgramNumber;
  std::optional<uint16_t> PcrPid;
  std::vector<Stream> Streams;
  std::vector<PesPacket> Pes;
  std::vector<std::string> Problems;  // empty for a well-formed stream
};

Parsed Parse(std::span<const uint8_t> ts);

}  // namespace mpegts::inspect
