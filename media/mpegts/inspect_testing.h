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
  size_t LastPacket = 0;   // and of the one that ends it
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

struct PcrSample {
  size_t Packet = 0;  // transport packet index
  int64_t Base = 0;   // program_clock_reference_base, 90 kHz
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
  std::vector<PcrSample> Pcrs;  // every PCR of the PCR PID, packets of adaptation field only too
  std::vector<std::string> Problems;  // empty for a well-formed stream
};

Parsed Parse(std::span<const uint8_t> ts);

// Timing at the rate the PCRs imply (ISO/IEC 13818-1 2.4.2.2, 2.7.2): PCRs more than 0.1 s
// apart or running backwards, and PES packets whose last byte arrives after their DTS (their
// PTS when there is no DTS). Times are compared modulo 2^33.
std::vector<std::string> TimingProblems(const Parsed& ts);

}  // namespace mpegts::inspect
