// The segment format (.tavex) that both programs link, writer to write and reader to read: the
// records they share and the operations that lay them out. Layout, from the first byte: StreamID
// (int32 length + bytes), header (int32 length + body of two texts, Date then Duration), then
// packet records back to back. Every integer is little-endian; there is no magic, version, checksum
// or padding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace writer::storage {

using Bytes = std::vector<uint8_t>;

// Values of InterleavedPacket::Type; no other value is valid in a file.
enum PacketType : uint8_t {
  kH264AccessUnit = 2,
  kH265AccessUnit = 3,  // laid out as type 2; readers before it stop at it
  kAudioSamples = 23,
};

// Types 2 and 3: records of NAL units.
inline bool IsAccessUnit(uint8_t type) {
  return type == kH264AccessUnit || type == kH265AccessUnit;
}

// One stored packet.
struct InterleavedPacket {
  uint8_t Type = 0;
  // Ticks of the media's RTP clock, counted over the whole RTSP session (90 kHz for video).
  int64_t Pts = 0;
  // Types 2 and 3: the NAL units of the access unit, bare (no start code), in depacketiser
  // order.
  std::vector<Bytes> H264AUs;
  // Type 23: the audio sample bytes.
  Bytes LPCMSamples;

  friend bool operator==(const InterleavedPacket&, const InterleavedPacket&) = default;
};

// One file's worth of data. Packet is what the next record write stores; Packets is never
// stored by the writer.
struct Segment {
  std::string Date;
  std::string Duration;
  InterleavedPacket Packet;
  std::vector<InterleavedPacket> Packets;
};

// An open, writable byte sink. Write stores all of data or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual support::Status Write(std::span<const uint8_t> data) = 0;
  // Stores the pieces back to back as one write. This one joins them for Write; a sink that
  // collects its writes in memory anyway may take them as they are, saving that copy.
  [[nodiscard]] virtual support::Status WritePieces(
      std::span<const std::span<const uint8_t>> pieces);
};

// A sink that appends to memory; records are assembled in one before they reach a file.
class Buffer : public ByteSink {
 public:
  support::Status Write(std::span<const uint8_t> data) override;
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

using UniqueFd = support::UniqueFd;

// A data file opened for reading and writing: created with bits 0666 (less the umask) and
// emptied if it exists. Unbuffered: every Write is one write to the file.
class File : public ByteSink {
 public:
  [[nodiscard]] static support::Result<File> Create(const std::string& path);

  support::Status Write(std::span<const uint8_t> data) override;
  // Closes the file; later writes fail. Closing twice is no error.
  [[nodiscard]] support::Status Close();
  const std::string& path() const { return path_; }

 private:
  File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Writes v as four little-endian bytes, in one write.
[[nodiscard]] support::Status WriteInt32(ByteSink& w, int32_t v);

// Writes the int32 byte length of s, then its bytes (two writes).
[[nodiscard]] support::Status writeString(ByteSink& w, std::string_view s);

// Writes one packet: Type (one byte), Pts (int64), then the payload by Type. An unknown Type
// fails with "неизвестный тип пакета: <type>" before anything is written.
[[nodiscard]] support::Status WritePacket(ByteSink& w, const InterleavedPacket& pkt);

// Writes the header length and the header body (Date, Duration) in two writes.
[[nodiscard]] support::Status WriteHeader(ByteSink& w, const Segment& seg);

// Writes one packet record holding seg.Packet: the record length, then the body (packet count 1
// and the packet) in a second write, given to w in pieces that point into seg.Packet. Nothing
// reaches w when the packet cannot be laid out.
[[nodiscard]] support::Status WriteInterleavedPacket(ByteSink& w, const Segment& seg);

// The same record for an access unit (type 2 or 3) whose NAL units lie elsewhere, so a caller
// that shares them need not copy them into a Segment.
[[nodiscard]] support::Status WriteAccessUnit(ByteSink& w, uint8_t type, int64_t pts,
                                              std::span<const Bytes> nalus);

}  // namespace writer::storage
